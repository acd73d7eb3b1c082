#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include "tools/automate/EventLoop.h"

namespace automate {

QtEventLoop::~QtEventLoop() { delete closer_; }

void QtEventLoop::Run(int ms) {
  // The dispatcher is driven directly rather than through a QEventLoop: quitting one wakes the
  // dispatcher through a file descriptor, three system calls for every reply a script waits for.
  bool done = false;
  bool* const outer = quit_;
  quit_ = &done;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, [&done] { done = true; });
  deadline.start(ms < 0 ? 0 : ms);
  QAbstractEventDispatcher* const dispatcher = QAbstractEventDispatcher::instance();
  while (!done) {
    dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
    // What was deleteLater'd goes now, as a returning event loop would delete it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  quit_ = outer;
}

void QtEventLoop::Quit() {
  if (quit_) *quit_ = true;
}

bool QtEventLoop::CloseModalWindows() {
  const QString platform = QGuiApplication::platformName();
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()) ||
      (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))) {
    return false;
  }
  closed_ = 0;
  delete closer_;
  closer_ = new QTimer;
  QObject::connect(closer_, &QTimer::timeout, [this] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      ++closed_;
      modal->close();
    }
  });
  closer_->start(50);
  return true;
}

int QtEventLoop::StopClosingModalWindows() {
  delete closer_;
  closer_ = nullptr;
  return closed_;
}

}  // namespace automate
