// SPDX-License-Identifier: MIT
// The Win32 message loop automate runs on Windows: a control's socket, timer and events all
// arrive as messages of the thread that created it.
#pragma once

#include "tools/automate/EventLoop.h"

namespace automate {

class WinEventLoop final : public EventLoop {
 public:
  WinEventLoop() = default;
  ~WinEventLoop() override;
  WinEventLoop(const WinEventLoop&) = delete;
  WinEventLoop& operator=(const WinEventLoop&) = delete;
  // Dispatches the thread's messages until `ms` have passed or Quit is called; a WM_QUIT
  // posted meanwhile ends it too and is posted again for the loop outside.
  void Run(int ms) override;
  void Quit() override;
  // Under Wine without a display, a dialog shown from now on is closed again as soon as it
  // shows (a modal About box would otherwise wait for a click nobody can make).
  bool CloseModalWindows() override;
  int StopClosingModalWindows() override;

 private:
  bool* quit_ = nullptr;  // set to end the innermost Run
  unsigned long long closer_ = 0;  // the thread timer that closes dialogs, 0 when none
};

// True on Wine with no display to show windows on (no DISPLAY, or the null display driver).
[[nodiscard]] bool HeadlessWine();

}  // namespace automate
