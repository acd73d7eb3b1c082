// SPDX-License-Identifier: MIT
// A control as a COM object: IDispatch over the control's own dispatch, events through a
// connection point, saved settings through IPersistPropertyBag and IPersistStreamInit.
#pragma once

#include "platform/Com.h"
#include "platform/win32/com/ServedClass.h"

#include <windows.h>
#include <ocidl.h>

namespace platform::win32::com {

// Objects and server locks alive in this DLL (DllCanUnloadNow).
[[nodiscard]] platform::ModuleLock& DllLock();

// This DLL's module handle and file name.
[[nodiscard]] HMODULE OwnModule();
[[nodiscard]] std::wstring OwnPath();

// The DLL's type library (resource TYPELIB 1), loaded once; null when it cannot be loaded.
// Not AddRef'ed: it lives as long as the DLL.
[[nodiscard]] ITypeLib* OwnTypeLib();

[[nodiscard]] GUID ToGuid(const platform::Guid& g);

// Wraps `control` (takes over its reference) in a new COM object and hands out `riid` of it.
[[nodiscard]] HRESULT CreateControlObject(platform::IControl* control, REFIID riid, void** out);

}  // namespace platform::win32::com
