// SPDX-License-Identifier: MIT
#include "platform/win32/WinTimer.h"

#include <algorithm>

namespace platform::win32 {

namespace {
constexpr UINT_PTR TimerId = 1;
}  // namespace

WinTimer::WinTimer()
    : window_([this, alive = alive_](UINT message, WPARAM wParam, LPARAM) {
        if (*alive && message == WM_TIMER && wParam == TimerId) OnTimer();
      }) {}

WinTimer::~WinTimer() {
  *alive_ = false;
  Stop();
}

void WinTimer::SetInterval(std::int32_t milliseconds) {
  interval_ = milliseconds;
  Update();
}

void WinTimer::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Update();
}

void WinTimer::Update() {
  if (!enabled_ || interval_ <= 0) {
    Stop();
    armedInterval_ = 0;
  } else if (armedInterval_ != interval_) {
    armedInterval_ = interval_;
    due_ = Clock::now() + std::chrono::milliseconds(interval_);
    Arm();
  }
}

void WinTimer::Arm() {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_ - Clock::now());
  // SetTimer raises anything below USER_TIMER_MINIMUM to it.
  const auto wait = std::max<std::chrono::milliseconds::rep>(left.count(), USER_TIMER_MINIMUM);
  if (window_.Handle()) SetTimer(window_.Handle(), TimerId, static_cast<UINT>(wait), nullptr);
}

void WinTimer::Stop() {
  if (window_.Handle()) KillTimer(window_.Handle(), TimerId);
}

void WinTimer::OnTimer() {
  Stop();
  if (!enabled_ || interval_ <= 0) return;
  if (Clock::now() < due_) return Arm();
  // Armed first, the next interval counted from just before the tick: arming goes through the
  // window system, which may take a while on a busy machine.
  due_ = Clock::now() + std::chrono::milliseconds(interval_);
  Arm();
  due_ = Clock::now() + std::chrono::milliseconds(interval_);
  if (events_) events_->TimerTick();
}

}  // namespace platform::win32
