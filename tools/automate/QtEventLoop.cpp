#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include "tools/automate/EventLoop.h"

namespace automate {

QtEventLoop::~QtEventLoop() { delete closer_; }

void QtEventLoop::Run(int ms) {
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  deadline.start(ms < 0 ? 0 : ms);
  QEventLoop* const outer = running_;
  running_ = &loop;
  loop.exec();
  running_ = outer;
}

void QtEventLoop::Quit() {
  if (running_) running_->quit();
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
