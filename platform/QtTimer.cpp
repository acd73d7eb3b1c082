// SPDX-License-Identifier: MIT
#include "platform/QtTimer.h"

#include <QTimer>

#include <algorithm>

namespace platform {

QtTimer::QtTimer() : timer_(new QTimer) {
  // A coarse timer may fire up to 5% early; a precise one fires late at worst, and OnTimeout
  // waits out whatever is left if the clock still says it came too soon.
  timer_->setTimerType(Qt::PreciseTimer);
  timer_->setSingleShot(true);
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
    armedInterval_ = 0;
  } else if (armedInterval_ != interval_) {
    armedInterval_ = interval_;
    due_ = Clock::now() + std::chrono::milliseconds(interval_);
    Arm();
  }
}

void QtTimer::Arm() {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_ - Clock::now());
  timer_->start(static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
}

void QtTimer::OnTimeout() {
  if (Clock::now() < due_) return Arm();
  due_ = Clock::now() + std::chrono::milliseconds(interval_);
  Arm();
  if (!events_) return;
  const auto alive = alive_;
  ++ticking_;
  events_->TimerTick();
  if (*alive) --ticking_;
}

}  // namespace platform
