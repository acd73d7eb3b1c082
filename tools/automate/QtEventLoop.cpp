#include <QEventLoop>
#include <QTimer>

#include "tools/automate/EventLoop.h"

namespace automate {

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

}  // namespace automate
