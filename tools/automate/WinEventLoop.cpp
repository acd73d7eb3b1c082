// SPDX-License-Identifier: MIT
#include "tools/automate/WinEventLoop.h"

#include <windows.h>

namespace automate {

namespace {

// Dialogs closed since CloseModalWindows began.
int closedDialogs = 0;

BOOL CALLBACK CloseDialog(HWND window, LPARAM) {
  wchar_t cls[16] = {};
  // The standard dialog class; a modal About box is one.
  if (IsWindowVisible(window) && GetClassNameW(window, cls, 16) && lstrcmpW(cls, L"#32770") == 0) {
    ++closedDialogs;
    PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
  }
  return TRUE;
}

void CALLBACK CloseDialogs(HWND, UINT, UINT_PTR, DWORD) {
  EnumThreadWindows(GetCurrentThreadId(), CloseDialog, 0);
}

}  // namespace

bool HeadlessWine() {
  // Wine's ntdll exports its version; Windows' does not.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) return false;
  // A prefix set to Wine's null display driver (as the tests' is) shows nothing anywhere.
  wchar_t driver[16] = {};
  DWORD size = sizeof driver;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Drivers", L"Graphics", RRF_RT_REG_SZ,
                   nullptr, driver, &size) == ERROR_SUCCESS &&
      lstrcmpiW(driver, L"null") == 0)
    return true;
  // Wine hands the Unix environment to its programs.
  wchar_t value[8];
  return GetEnvironmentVariableW(L"DISPLAY", value, 8) == 0 &&
         GetEnvironmentVariableW(L"WAYLAND_DISPLAY", value, 8) == 0;
}

WinEventLoop::~WinEventLoop() { StopClosingModalWindows(); }

void WinEventLoop::Run(int ms) {
  bool done = false;
  bool* const outer = quit_;
  quit_ = &done;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(ms < 0 ? 0 : ms);
  while (!done) {
    MSG msg;
    while (!done && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        done = true;
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done) break;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    // Sleeps until a message arrives (one already in the queue counts) or the deadline.
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
  }
  quit_ = outer;
}

void WinEventLoop::Quit() {
  if (quit_) *quit_ = true;
}

bool WinEventLoop::CloseModalWindows() {
  if (!HeadlessWine()) return false;
  StopClosingModalWindows();
  closedDialogs = 0;
  closer_ = SetTimer(nullptr, 0, 50, CloseDialogs);
  return closer_ != 0;
}

int WinEventLoop::StopClosingModalWindows() {
  if (closer_) KillTimer(nullptr, static_cast<UINT_PTR>(closer_));
  closer_ = 0;
  return closedDialogs;
}

}  // namespace automate
