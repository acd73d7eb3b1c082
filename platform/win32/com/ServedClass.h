// SPDX-License-Identifier: MIT
// What a COM server DLL built from this folder serves: one class of a control library. The
// control library linked into the DLL defines Served(); nothing else here knows the control.
#pragma once

#include <string_view>

#include "platform/Com.h"
#include "platform/TypeLib.h"

namespace platform::win32::com {

struct ServedClass {
  // The description the DLL's type library resource (TYPELIB 1) was generated from.
  const platform::TypeLibDesc* library = nullptr;
  // The coclass of `library` this DLL creates; its [default] and [default, source] interfaces
  // are the dispatch and event interfaces.
  std::string_view coclass;
  // The programmatic identifier hosts create the class by.
  std::string_view progId;
  // Resource number of the toolbox picture (ToolboxBitmap32), 0 for none.
  int toolboxBitmap = 0;
  // A new instance with one reference, or a failure code.
  platform::HResult (*create)(platform::IControl*& control) = nullptr;
};

// The class of this DLL, defined by the control library it is linked with.
[[nodiscard]] const ServedClass& Served();

}  // namespace platform::win32::com
