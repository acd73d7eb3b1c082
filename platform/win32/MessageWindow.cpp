// SPDX-License-Identifier: MIT
#include "platform/win32/MessageWindow.h"

#include <utility>

namespace platform::win32 {

namespace {

constexpr wchar_t ClassName[] = L"MirvoMessageWindow";

// The module this code is linked into: the control's DLL, or a program that links it.
HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

}  // namespace

MessageWindow::MessageWindow(Handler handler) : handler_(std::move(handler)) {
  const HINSTANCE module = ThisModule();
  WNDCLASSEXW existing{};
  existing.cbSize = sizeof existing;
  if (!GetClassInfoExW(module, ClassName, &existing)) {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = &MessageWindow::Procedure;
    c.hInstance = module;
    c.lpszClassName = ClassName;
    RegisterClassExW(&c);  // a second thread may have won the race; CreateWindow tells
  }
  window_ = CreateWindowExW(0, ClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
  if (window_) SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

MessageWindow::~MessageWindow() {
  if (!window_) return;
  // Messages still queued for the window are dropped with it.
  SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  DestroyWindow(window_);
}

void MessageWindow::Later(WPARAM wParam) const {
  if (window_) PostMessageW(window_, LaterMessage, wParam, 0);
}

LRESULT CALLBACK MessageWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<MessageWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self && (IsSocketMessage(message) || message == LaterMessage || message == WM_TIMER)) {
    // A copy: the handler may destroy this object, and the function with it.
    const Handler handler = self->handler_;
    handler(message, wParam, lParam);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace platform::win32
