// SPDX-License-Identifier: MIT
// What mirvo.dll serves: the Pop3Mail control, created with the Windows components (Winsock
// socket, timer) of the library it is linked with.
#include "control/ModMirvo.h"
#include "control/Pop3Mail.h"
#include "control/Resources.h"
#include "control/TypeLibrary.h"
#include "platform/Socket.h"
#include "platform/win32/WinComponents.h"
#include "platform/win32/com/ServedClass.h"

namespace mirvo {
// The socket and timer factory of the Windows build; it lives as long as the DLL.
[[nodiscard]] platform::IComponentFactory& WindowsComponents() {
  static platform::win32::WinComponentFactory factory;
  return factory;
}
}  // namespace mirvo

namespace platform::win32::com {

const ServedClass& Served() {
  static const ServedClass served{
      &mirvo::MirvoTypeLib(), "Pop3Mail", mirvo::ProgId_Pop3Mail, mirvo::ToolboxBitmapId,
      [](platform::IControl*& control) -> platform::HResult {
        mirvo::EnsureModuleStarted();
        control = mirvo::Pop3Mail::Create(mirvo::WindowsComponents());
        return 0;
      }};
  return served;
}

}  // namespace platform::win32::com
