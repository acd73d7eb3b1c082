// SPDX-License-Identifier: MIT
// What mirvo.dll serves: the Pop3Mail control, created with the Windows components (Winsock
// socket, SetTimer timer) and the Win32 About window.
#include "control/FrmAbout.h"
#include "control/ModMirvo.h"
#include "control/Pop3Mail.h"
#include "control/Resources.h"
#include "control/TypeLibrary.h"
#include "platform/win32/WinComponents.h"
#include "platform/win32/com/ServedClass.h"

namespace platform::win32::com {
namespace {

platform::HResult CreatePop3Mail(platform::IControl*& control) {
  // Components live as long as the DLL: every control keeps using the factory it was made by.
  static platform::win32::WinComponentFactory components;
  static const bool aboutWindow = [] {
    mirvo::SetAboutWindowFactory(&mirvo::CreateFrmAbout);
    return true;
  }();
  (void)aboutWindow;
  mirvo::EnsureModuleStarted();
  control = mirvo::Pop3Mail::Create(components);
  return 0;
}

}  // namespace

const ServedClass& Served() {
  static const ServedClass served{&mirvo::MirvoTypeLib(), "Pop3Mail", mirvo::ProgId_Pop3Mail,
                                  mirvo::ToolboxBitmapId, &CreatePop3Mail};
  return served;
}

}  // namespace platform::win32::com
