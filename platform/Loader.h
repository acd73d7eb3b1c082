// SPDX-License-Identifier: MIT
// Finding and loading component libraries through the registry.
#pragma once

#include <string>
#include <string_view>

#include "platform/Com.h"
#include "platform/Picture.h"
#include "platform/TypeLib.h"

namespace platform {

// Registry keys and value names shared by libraries that register and hosts that load.
namespace regkeys {
inline constexpr std::string_view Clsid = "CLSID\\";  // + "{...}"
inline constexpr std::string_view InprocServer = "InprocServer32";
inline constexpr std::string_view ProgId = "ProgID";
inline constexpr std::string_view Control = "Control";
inline constexpr std::string_view ToolboxBitmap = "ToolboxBitmap32";
inline constexpr std::string_view TypeLib = "TypeLib";
inline constexpr std::string_view Version = "Version";
inline constexpr std::string_view TypeLibRoot = "TypeLib\\";    // + "{libid}\\MAJOR.MINOR"
inline constexpr std::string_view InterfaceRoot = "Interface\\";  // + "{iid}"
}  // namespace regkeys

// The class identifier registered for a programmatic identifier (REGDB_E_CLASSNOTREG).
[[nodiscard]] HResult CLSIDFromProgID(std::string_view progId, Guid& clsid);

// Loads the library registered for `clsid` (once per process) and asks it for the class
// factory, which is returned with one reference. A registration whose library file no longer
// exists gives way to the next registry's; standard error names the entry and the file.
[[nodiscard]] HResult GetClassObject(const Guid& clsid, IClassFactory*& factory);

// CLSIDFromProgID, GetClassObject and CreateInstance in one step; `control` is returned with
// one reference.
[[nodiscard]] HResult CreateObject(std::string_view progId, IControl*& control, Guid& clsid);

// The type library of a registered class, read from its library's TYPELIB resource.
[[nodiscard]] HResult LoadTypeLibOfClass(const Guid& clsid, TypeLibDesc& lib);

// The picture a registered control shows on its host's window, from its library's
// resources (E_FAIL when the bytes are not a picture).
[[nodiscard]] HResult LoadControlPicture(const Guid& clsid, Picture& picture);

// Loads a library by path (kept loaded for the life of the process).
[[nodiscard]] HResult LoadLibrary(const std::string& path, void*& handle);
// The same, with the dynamic loader's reason in `why` when it fails.
[[nodiscard]] HResult LoadLibrary(const std::string& path, void*& handle, std::string& why);
// A symbol of a loaded library, or null.
[[nodiscard]] void* LibrarySymbol(void* handle, const char* name);

// Reads resource (type, number) of a loaded library through its AutomationGetResource.
[[nodiscard]] HResult LibraryResource(void* handle, const char* type, int number,
                                      std::string& bytes);

}  // namespace platform
