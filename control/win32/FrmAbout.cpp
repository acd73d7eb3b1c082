// SPDX-License-Identifier: MIT
// The About window on Windows: the same caption, size and label as the Qt one, as a dialog
// made from code (no resource script), shown modally on the calling thread's message loop.
#include "control/FrmAbout.h"

#include <windows.h>

namespace mirvo {
namespace {

// Window measures are kept in twips, as saved windows give them; 15 twips make a pixel.
constexpr int Px(int twips) { return twips / 15; }

INT_PTR CALLBACK FrmAboutProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      return TRUE;
    case WM_COMMAND:
      // Escape (and whoever closes dialogs the standard way) closes it.
      if (LOWORD(wParam) != IDCANCEL) return FALSE;
      DestroyWindow(window);
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(window);
      return TRUE;
    default:
      return FALSE;
  }
}

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&FrmAboutProc), &module);
  return module;
}

// An empty dialog template made in memory (no menu, the system dialog class, no title); the
// caption, size and label are set once it exists, in pixels.
struct alignas(4) EmptyDialog {
  DLGTEMPLATE dialog;
  WORD menu;
  WORD windowClass;
  WORD title;
};

class FrmAbout final : public IModalWindow {
 public:
  ~FrmAbout() override {
    if (font_) DeleteObject(font_);
  }

  void ShowModal() override {
    const HINSTANCE module = ThisModule();
    // A window of the standard dialog class (#32770), as hosts and tools expect of a modal box.
    constexpr DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    constexpr DWORD exStyle = WS_EX_DLGMODALFRAME;
    EmptyDialog blank{};
    blank.dialog.style = style;
    blank.dialog.dwExtendedStyle = exStyle;
    RECT frame{0, 0, Px(4680), Px(3195)};
    AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    const int x = area.left + (area.right - area.left - width) / 2;
    const int y = area.top + (area.bottom - area.top - height) / 2;
    // Modal to the window the user was working in, when the thread has one.
    const HWND owner = GetActiveWindow();
    const HWND window = CreateDialogIndirectParamW(module, &blank.dialog, owner, FrmAboutProc, 0);
    // A host without a desktop gets no window, and ShowModal returns at once.
    if (!window) return;
    SetWindowTextW(window, L"About....");
    SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    const HWND Label1 = CreateWindowExW(0, L"STATIC", L"POP3 Mail control ", WS_CHILD | WS_VISIBLE | SS_LEFT,
                                        Px(540), Px(300), Px(3435), Px(1155), window, nullptr,
                                        module, nullptr);
    if (Label1) {
      const HDC screen = GetDC(nullptr);
      const int points = -MulDiv(18, GetDeviceCaps(screen, LOGPIXELSY), 72);
      ReleaseDC(nullptr, screen);
      font_ = CreateFontW(points, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                          DEFAULT_PITCH | FF_DONTCARE, L"Comic Sans MS");
      if (font_) SendMessageW(Label1, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
    }
    if (owner) EnableWindow(owner, FALSE);
    ShowWindow(window, SW_SHOWNORMAL);
    // The window's own loop until the user closes it; WM_QUIT is handed back to the caller's.
    MSG message{};
    while (IsWindow(window)) {
      const BOOL got = GetMessageW(&message, nullptr, 0, 0);
      if (got == 0) {
        PostQuitMessage(static_cast<int>(message.wParam));
        break;
      }
      if (got < 0) break;
      if (!IsDialogMessageW(window, &message)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    if (owner) {
      EnableWindow(owner, TRUE);
      SetActiveWindow(owner);
    }
    if (IsWindow(window)) DestroyWindow(window);
  }

 private:
  HFONT font_ = nullptr;
};

}  // namespace

std::unique_ptr<IModalWindow> CreateFrmAbout() { return std::make_unique<FrmAbout>(); }

}  // namespace mirvo
