// SPDX-License-Identifier: MIT
// The About window of the Windows build: a dialog of the system's class with the Qt one's
// caption, size and label, modal on the calling thread's message loop.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>

#include "control/FrmAbout.h"

namespace mirvo {
namespace {

// What the About window showed, seen from a timer of the thread while ShowModal runs.
struct AboutSeen {
  bool found = false;
  int ticks = 0;
  std::wstring caption, label;
  RECT client{};
};
AboutSeen seen;

void CALLBACK LookAtAbout(HWND, UINT, UINT_PTR, DWORD) {
  // Bounded: should the window never show, the modal loop is ended with WM_QUIT.
  if (++seen.ticks > 200) return PostQuitMessage(0);
  const HWND window = FindWindowW(L"#32770", L"About....");
  if (!window || seen.found) return;
  seen.found = true;
  wchar_t text[64] = {};
  GetWindowTextW(window, text, 64);
  seen.caption = text;
  GetClientRect(window, &seen.client);
  if (const HWND label = FindWindowExW(window, nullptr, L"STATIC", nullptr)) {
    GetWindowTextW(label, text, 64);
    seen.label = text;
  }
  PostMessageW(window, WM_CLOSE, 0, 0);
}

// Whether this session has a desktop to show windows on (Wine without a display has none).
bool HaveDesktop() {
  const HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                     nullptr, nullptr);
  if (probe) DestroyWindow(probe);
  return probe != nullptr;
}

TEST(FrmAbout, WithoutADesktopShowModalReturnsAtOnce) {
  if (HaveDesktop()) GTEST_SKIP() << "there is a desktop: the next test shows the window";
  const std::unique_ptr<IModalWindow> about = CreateFrmAbout();
  about->ShowModal();
  EXPECT_EQ(FindWindowW(L"#32770", L"About...."), nullptr);
}

TEST(FrmAbout, ShowsItsCaptionSizeAndLabelAndReturnsOnceClosed) {
  if (!HaveDesktop()) GTEST_SKIP() << "no desktop (Wine without a display)";
  seen = AboutSeen{};
  const std::unique_ptr<IModalWindow> about = CreateFrmAbout();
  const UINT_PTR timer = SetTimer(nullptr, 0, 25, &LookAtAbout);
  about->ShowModal();
  KillTimer(nullptr, timer);
  MSG quit;
  const bool quitPosted = PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
  EXPECT_FALSE(quitPosted) << "the window never showed";
  ASSERT_TRUE(seen.found);
  EXPECT_EQ(seen.caption, L"About....");
  EXPECT_EQ(seen.label, L"POP3 Mail control ");
  // 4680 x 3195 twips, 15 twips a pixel.
  EXPECT_EQ(seen.client.right - seen.client.left, 312);
  EXPECT_EQ(seen.client.bottom - seen.client.top, 213);
  EXPECT_EQ(FindWindowW(L"#32770", L"About...."), nullptr) << "gone once ShowModal returns";
}

}  // namespace
}  // namespace mirvo
