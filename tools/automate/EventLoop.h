// The message loop automate runs for `pump` and `wait`.
#pragma once

namespace automate {

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Processes events for up to `ms` milliseconds, or until Quit is called from one of them.
  virtual void Run(int ms) = 0;
  // Makes the running Run return once the current event is handled.
  virtual void Quit() = 0;
};

// The Qt event loop of the application; needs a QCoreApplication.
class QtEventLoop final : public EventLoop {
 public:
  void Run(int ms) override;
  void Quit() override;

 private:
  class QEventLoop* running_ = nullptr;
};

}  // namespace automate
