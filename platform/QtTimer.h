// SPDX-License-Identifier: MIT
// ITimer over QTimer, ticking from the event loop of the thread that owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/Socket.h"

class QTimer;

namespace platform {

// Ticks only while enabled with a positive interval, and never before a whole interval has
// passed since it was enabled or since its previous tick.
class QtTimer final : public ITimer {
 public:
  QtTimer();
  ~QtTimer() override;
  QtTimer(const QtTimer&) = delete;
  QtTimer& operator=(const QtTimer&) = delete;

  void SetEvents(ITimerEvents* events) override { events_ = events; }
  void SetInterval(std::int32_t milliseconds) override;
  void SetEnabled(bool enabled) override;
  [[nodiscard]] bool Enabled() const override { return enabled_; }

 private:
  using Clock = std::chrono::steady_clock;

  void Update();
  // Starts the underlying timer for what is left until due_.
  void Arm();
  void OnTimeout();

  ITimerEvents* events_ = nullptr;
  QTimer* timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::int32_t interval_ = 0;
  std::int32_t armedInterval_ = 0;
  Clock::time_point due_;
  bool enabled_ = false;
  int ticking_ = 0;
};

}  // namespace platform
