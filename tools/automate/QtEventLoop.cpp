// SPDX-License-Identifier: MIT
#include <malloc.h>

#include <cstdlib>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include "tools/automate/EventLoop.h"

namespace automate {

namespace {

bool Unset(const char* name) {
  const char* v = std::getenv(name);
  return !v || !*v;
}

}  // namespace

void PrepareQtProcess() {
  // Messages of many megabytes come and go: freed memory up to 32 MiB a block is kept for the
  // next one instead of being handed back and faulted in again page by page.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Without a display, the minimal platform: it starts without loading fonts, which the
  // offscreen one spends milliseconds on for windows nobody sees.
  if (Unset("DISPLAY") && Unset("WAYLAND_DISPLAY") && Unset("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "minimal", 1);
  // Qt's own event dispatcher: GLib's wakes itself through a file descriptor each time a
  // socket is watched or not, several system calls per reply a script waits for.
  if (Unset("QT_NO_GLIB")) setenv("QT_NO_GLIB", "1", 1);
}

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
