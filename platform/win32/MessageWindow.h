// SPDX-License-Identifier: MIT
// A message-only window (HWND_MESSAGE) of the thread that makes it: where Winsock's
// notifications, timer ticks and work put off until the message loop arrive. The Win32 socket
// and timer each own one, so whatever they raise comes from that thread's message loop.
#pragma once

#include <windows.h>

#include <functional>

namespace platform::win32 {

class MessageWindow {
 public:
  // Messages of our own, above WM_APP: work posted by Later(), and WSAAsyncSelect's
  // notifications, under a message of their own for each socket in turn. A closed socket's
  // handle may be given to the next one at once, and its notifications still queued must not
  // pass for the new socket's.
  static constexpr UINT LaterMessage = WM_APP + 1;
  static constexpr UINT FirstSocketMessage = WM_APP + 0x100;
  static constexpr UINT SocketMessages = 0x100;
  [[nodiscard]] static constexpr bool IsSocketMessage(UINT message) {
    return message >= FirstSocketMessage && message < FirstSocketMessage + SocketMessages;
  }

  // `handler` gets every message the window receives. It may destroy the MessageWindow.
  using Handler = std::function<void(UINT message, WPARAM wParam, LPARAM lParam)>;
  explicit MessageWindow(Handler handler);
  ~MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;

  // Null when the window could not be made.
  [[nodiscard]] HWND Handle() const { return window_; }
  // Posts LaterMessage with `wParam`, handled once the thread's message loop runs again.
  void Later(WPARAM wParam) const;

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  Handler handler_;
  HWND window_ = nullptr;
};

}  // namespace platform::win32
