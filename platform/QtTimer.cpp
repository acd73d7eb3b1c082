#include "platform/QtTimer.h"

#include <QTimer>

namespace platform {

QtTimer::QtTimer() : timer_(new QTimer) {
  QObject::connect(timer_, &QTimer::timeout, timer_, [this] { OnTimeout(); });
}

QtTimer::~QtTimer() {
  *alive_ = false;
  timer_->stop();
  QObject::disconnect(timer_, nullptr, nullptr, nullptr);
  // Deleting a QTimer from inside its own timeout is not safe; let the event loop do it.
  if (ticking_ > 0) {
    timer_->deleteLater();
  } else {
    delete timer_;
  }
}

void QtTimer::SetInterval(std::int32_t milliseconds) {
  interval_ = milliseconds;
  Update();
}

void QtTimer::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Update();
}

void QtTimer::Update() {
  if (!enabled_ || interval_ <= 0) {
    timer_->stop();
  } else if (!timer_->isActive() || timer_->interval() != interval_) {
    timer_->start(interval_);
  }
}

void QtTimer::OnTimeout() {
  if (!events_) return;
  const auto alive = alive_;
  ++ticking_;
  events_->TimerTick();
  if (*alive) --ticking_;
}

}  // namespace platform
