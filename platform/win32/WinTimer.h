// SPDX-License-Identifier: MIT
// ITimer over SetTimer on a message-only window, ticking from the message loop of the thread
// that made it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/Socket.h"
#include "platform/win32/MessageWindow.h"

namespace platform::win32 {

// Ticks only while enabled with a positive interval, and never before a whole interval has
// passed since it was enabled or since its previous tick (SetTimer may fire early by a
// fraction of its resolution; the tick then waits out the rest).
class WinTimer final : public ITimer {
 public:
  WinTimer();
  ~WinTimer() override;
  WinTimer(const WinTimer&) = delete;
  WinTimer& operator=(const WinTimer&) = delete;

  void SetEvents(ITimerEvents* events) override { events_ = events; }
  void SetInterval(std::int32_t milliseconds) override;
  void SetEnabled(bool enabled) override;
  [[nodiscard]] bool Enabled() const override { return enabled_; }

 private:
  using Clock = std::chrono::steady_clock;

  void Update();
  void Arm();
  void Stop();
  void OnTimer();

  ITimerEvents* events_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  MessageWindow window_;
  std::int32_t interval_ = 0;
  std::int32_t armedInterval_ = 0;
  Clock::time_point due_;
  bool enabled_ = false;
};

}  // namespace platform::win32
