// SPDX-License-Identifier: MIT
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
  // Where nobody can see or close a window (no display), arranges that a modal window shown
  // from now on is closed again once it shows; false where windows are shown for real.
  virtual bool CloseModalWindows() { return false; }
  // Ends CloseModalWindows; the number of windows it closed.
  virtual int StopClosingModalWindows() { return 0; }
};

// Sets up the process as automate runs controls, before its QApplication is made: the
// allocator's settings for messages of many megabytes, and without a display Qt's minimal
// platform; Qt's own event dispatcher. What the environment already sets is kept.
void PrepareQtProcess();

// The Qt event loop of the application; needs a QCoreApplication.
class QtEventLoop final : public EventLoop {
 public:
  QtEventLoop() = default;
  ~QtEventLoop() override;
  QtEventLoop(const QtEventLoop&) = delete;
  QtEventLoop& operator=(const QtEventLoop&) = delete;
  void Run(int ms) override;
  void Quit() override;
  bool CloseModalWindows() override;
  int StopClosingModalWindows() override;

 private:
  bool* quit_ = nullptr;  // set to end the innermost Run
  class QTimer* closer_ = nullptr;
  int closed_ = 0;
};

}  // namespace automate
