// SPDX-License-Identifier: MIT
// The DLL's exported entry points: the class factory, unloading, and registration
// machine-wide (DllRegisterServer) or for the current user (DllInstall with "user"). Each
// unregistration removes exactly the keys its registration wrote.
#include <string>
#include <vector>

#include "platform/win32/com/ControlObject.h"
#include "platform/win32/com/VariantConv.h"

#include <olectl.h>

// In oleaut32 since Vista, missing from mingw-w64's headers.
extern "C" {
WINOLEAUTAPI RegisterTypeLibForUser(ITypeLib* lib, OLECHAR* path, OLECHAR* helpDir);
WINOLEAUTAPI UnRegisterTypeLibForUser(REFGUID libid, WORD major, WORD minor, LCID lcid,
                                      SYSKIND syskind);
}

namespace platform::win32::com {
namespace {

// The single class factory: it hands out only IUnknown and IClassFactory, and creates controls
// through Served().create, wrapping each in a COM object.
class Factory final : public ::IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *out = static_cast<::IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // One static factory: its references keep the DLL loaded.
  ULONG STDMETHODCALLTYPE AddRef() override {
    // Every AddRef adds one DllLock count, so DllCanUnloadNow reports busy while a host holds the
    // factory; the returned counts are fixed values.
    DllLock().Add();
    return 2;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    DllLock().Remove();
    return 1;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(::IUnknown* outer, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Aggregation is not supported, so any outer unknown is refused before a control is made.
    if (outer) return CLASS_E_NOAGGREGATION;
    if (!Served().create) return E_UNEXPECTED;
    platform::IControl* control = nullptr;
    try {
      const platform::HResult hr = Served().create(control);
      if (platform::Failed(hr)) return hr;
      // CreateControlObject takes over the reference create handed out, so nothing is released
      // here.
      return CreateControlObject(control, riid, out);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    // Server locks share the DllLock count with factory references; each unlock removes one.
    lock ? DllLock().Add() : DllLock().Remove();
    return S_OK;
  }
};

Factory& TheFactory() {
  // Function-local static, built on first use and never deleted, which is why AddRef and Release
  // only adjust the DLL count.
  static Factory factory;
  return factory;
}

// Null when the served library is absent or lacks the named coclass; registration, unregistration
// and DllGetClassObject all fail then.
const platform::TypeDesc* CoClass() {
  return Served().library ? Served().library->FindType(Served().coclass) : nullptr;
}

std::wstring Wide(std::string_view s) { return Utf8ToWide(s); }

std::wstring GuidText(const platform::Guid& g) { return Wide(g.ToString()); }

// Where class keys go: HKLM\Software\Classes for every user, HKCU\Software\Classes for one.
struct Classes {
  HKEY root;
  const wchar_t* path;
};
Classes ClassesRoot(bool perUser) {
  return perUser ? Classes{HKEY_CURRENT_USER, L"Software\\Classes"}
                 : Classes{HKEY_LOCAL_MACHINE, L"Software\\Classes"};
}

HRESULT SetValue(const Classes& classes, const std::wstring& key, const wchar_t* name,
                 const std::wstring& value) {
  // Keys are relative to the classes path, so "CLSID\{...}" becomes "Software\Classes\CLSID\{...}"
  // under the chosen root.
  const std::wstring full = std::wstring(classes.path) + L"\\" + key;
  HKEY h = nullptr;
  // Missing intermediate keys are created too, so the InprocServer32 entry alone would also make
  // its CLSID parent.
  LSTATUS rc = RegCreateKeyExW(classes.root, full.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  // A null name sets the key's default value. The byte size includes the terminating null:
  // "Apartment" has 9 characters, so (9 + 1) * 2 = 20 bytes.
  rc = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

HRESULT DeleteTree(const Classes& classes, const std::wstring& key) {
  const std::wstring full = std::wstring(classes.path) + L"\\" + key;
  const LSTATUS rc = RegDeleteTreeW(classes.root, full.c_str());
  // A key that is already gone counts as removed, so unregistering twice still succeeds.
  if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) {
    // RegDeleteTree empties the key; the key itself goes with RegDeleteKey.
    const LSTATUS gone = RegDeleteKeyW(classes.root, full.c_str());
    return gone == ERROR_SUCCESS || gone == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(gone);
  }
  return HRESULT_FROM_WIN32(rc);
}

std::wstring VersionText() {
  const auto& lib = *Served().library;
  // For example major 1 and minor 0 give "1.0".
  return std::to_wstring(lib.majorVersion) + L"." + std::to_wstring(lib.minorVersion);
}

// Unregistration names the platform by the pointer size of this build, 8 bytes giving SYS_WIN64.
SYSKIND OwnSysKind() { return sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32; }

HRESULT RegisterTypeLibrary(bool perUser) {
  ITypeLib* lib = OwnTypeLib();
  if (!lib) return SELFREG_E_TYPELIB;
  std::wstring path = OwnPath();
  // The help directory is the DLL's own folder: "C:\x\ctl.dll" gives "C:\x".
  std::wstring dir = path.substr(0, path.find_last_of(L"\\/"));
  const HRESULT hr = perUser ? RegisterTypeLibForUser(lib, path.data(), dir.data())
                             : RegisterTypeLib(lib, path.data(), dir.data());
  // Any registration failure is reported as SELFREG_E_TYPELIB.
  return SUCCEEDED(hr) ? S_OK : SELFREG_E_TYPELIB;
}

HRESULT UnregisterTypeLibrary(bool perUser) {
  const auto& lib = *Served().library;
  const GUID libid = ToGuid(lib.guid);
  // Not registered (any more) is what unregistration wants.
  BSTR registered = nullptr;
  if (FAILED(QueryPathOfRegTypeLib(libid, lib.majorVersion, lib.minorVersion, LOCALE_NEUTRAL,
                                   &registered))) {
    return S_OK;
  }
  // The path only tests presence, so it is freed at once.
  SysFreeString(registered);
  const HRESULT hr =
      perUser ? UnRegisterTypeLibForUser(libid, lib.majorVersion, lib.minorVersion, LOCALE_NEUTRAL,
                                         OwnSysKind())
              : UnRegisterTypeLib(libid, lib.majorVersion, lib.minorVersion, LOCALE_NEUTRAL,
                                  OwnSysKind());
  return SUCCEEDED(hr) || hr == TYPE_E_LIBNOTREGISTERED ? S_OK : hr;
}

// A user's classes may have had no CLSID key, or no classes key at all, before registration
// made them (a new Wine prefix has neither). Registration notes which of them it made in a
// value of its own class key, so that unregistration removes those and no others.
constexpr const wchar_t* kUserParents[] = {L"Software\\Classes", L"Software\\Classes\\CLSID"};
constexpr const wchar_t* kCreatedParentsValue = L"CreatedParentKeys";

bool UserKeyExists(const wchar_t* path) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

// How many of kUserParents, counted from the deepest, registration made.
DWORD CreatedParents(const std::wstring& classKey) {
  DWORD n = 0;
  DWORD size = sizeof n;
  const std::wstring full = L"Software\\Classes\\" + classKey;
  if (RegGetValueW(HKEY_CURRENT_USER, full.c_str(), kCreatedParentsValue, RRF_RT_REG_DWORD,
                   nullptr, &n, &size) != ERROR_SUCCESS) {
    // A missing value means registration made no parent keys, so unregistration deletes none.
    return 0;
  }
  return n;
}

HRESULT Unregister(bool perUser);

HRESULT Register(bool perUser) {
  const platform::TypeDesc* cls = CoClass();
  if (!cls || Served().progId.empty()) return SELFREG_E_CLASS;
  const std::wstring path = OwnPath();
  if (path.empty()) return SELFREG_E_CLASS;
  const Classes classes = ClassesRoot(perUser);
  const std::wstring clsid = GuidText(cls->guid);
  const std::wstring key = L"CLSID\\" + clsid;
  const std::wstring progId = Wide(Served().progId);
  const std::wstring name = Wide(cls->helpString.empty() ? cls->name : cls->helpString);
  struct Entry {
    std::wstring key;
    const wchar_t* name;
    std::wstring value;
  };
  std::vector<Entry> entries = {
      {key, nullptr, name},
      {key + L"\\InprocServer32", nullptr, path},
      {key + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
      {key + L"\\ProgID", nullptr, progId},
      {key + L"\\VersionIndependentProgID", nullptr, progId},
      {key + L"\\TypeLib", nullptr, GuidText(Served().library->guid)},
      {key + L"\\Version", nullptr, VersionText()},
      {progId, nullptr, name},
      {progId + L"\\CLSID", nullptr, clsid},
  };
  // Only a coclass flagged TypeFlagControl gets the empty Control key.
  if (cls->flags & platform::TypeFlagControl) entries.push_back({key + L"\\Control", nullptr, L""});
  if (Served().toolboxBitmap) {
    entries.push_back({key + L"\\ToolboxBitmap32", nullptr,
                       path + L"," + std::to_wstring(Served().toolboxBitmap)});
  }
  DWORD createdParents = 0;
  if (perUser) {
    // Counted before anything is written, since creating the class key creates the parents too.
    // With no Software\Classes both are missing and the count is 2; with only its CLSID key
    // missing it is 1.
    for (const wchar_t* parent : kUserParents) createdParents += UserKeyExists(parent) ? 0 : 1;
  }
  HRESULT hr = S_OK;
  // The count goes into the class key before the other entries, so the rollback through Unregister
  // after a later failure can still find it.
  if (createdParents) {
    const std::wstring full = std::wstring(classes.path) + L"\\" + key;
    HKEY h = nullptr;
    LSTATUS rc = RegCreateKeyExW(classes.root, full.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, &h, nullptr);
    if (rc == ERROR_SUCCESS) {
      rc = RegSetValueExW(h, kCreatedParentsValue, 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&createdParents), sizeof createdParents);
      RegCloseKey(h);
    }
    if (rc != ERROR_SUCCESS) hr = HRESULT_FROM_WIN32(rc);
  }
  for (const Entry& e : entries) {
    // Stops at the first failure, including a failure storing the parent count.
    if (FAILED(hr)) break;
    hr = SetValue(classes, e.key, e.name, e.value);
  }
  if (SUCCEEDED(hr)) hr = RegisterTypeLibrary(perUser);
  if (FAILED(hr)) {
    (void)Unregister(perUser);
    return hr == SELFREG_E_TYPELIB ? hr : SELFREG_E_CLASS;
  }
  return S_OK;
}

HRESULT Unregister(bool perUser) {
  const platform::TypeDesc* cls = CoClass();
  if (!cls || Served().progId.empty()) return SELFREG_E_CLASS;
  const Classes classes = ClassesRoot(perUser);
  // Read before the class key is deleted, since the value lives inside it.
  const DWORD createdParents = perUser ? CreatedParents(L"CLSID\\" + GuidText(cls->guid)) : 0;
  HRESULT hr = DeleteTree(classes, L"CLSID\\" + GuidText(cls->guid));
  const HRESULT progHr = DeleteTree(classes, Wide(Served().progId));
  const HRESULT libHr = UnregisterTypeLibrary(perUser);
  // Deepest first: i = 0 removes Software\Classes\CLSID, i = 1 removes Software\Classes; a count
  // of 1 removes only the CLSID key. This runs after the class and ProgID trees are gone, so those
  // keys no longer hold them up.
  for (DWORD i = 0; i < createdParents && i < 2; ++i) {
    RegDeleteKeyW(HKEY_CURRENT_USER, kUserParents[1 - i]);  // fails, as it should, when not empty
  }
  // Class or ProgID key failures outrank type library ones.
  if (FAILED(hr) || FAILED(progHr)) return SELFREG_E_CLASS;
  return FAILED(libHr) ? SELFREG_E_TYPELIB : S_OK;
}

}  // namespace
}  // namespace platform::win32::com

namespace com = platform::win32::com;

extern "C" {

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const auto* cls = com::CoClass();
  // Only the one coclass CLSID is served; anything else gets CLASS_E_CLASSNOTAVAILABLE.
  if (!cls || !IsEqualCLSID(clsid, com::ToGuid(cls->guid))) return CLASS_E_CLASSNOTAVAILABLE;
  // The factory's QueryInterface AddRefs, which holds a DLL lock for the caller.
  return com::TheFactory().QueryInterface(riid, out);
}

// Idle only when DllLock counts no object, factory reference or server lock.
HRESULT STDAPICALLTYPE DllCanUnloadNow() { return com::DllLock().Idle() ? S_OK : S_FALSE; }

HRESULT STDAPICALLTYPE DllRegisterServer() {
  try {
    // Machine-wide registration under HKEY_LOCAL_MACHINE; exceptions such as allocation failures
    // become SELFREG_E_CLASS instead of leaving the DLL.
    return com::Register(false);
  } catch (...) {
    return SELFREG_E_CLASS;
  }
}

HRESULT STDAPICALLTYPE DllUnregisterServer() {
  try {
    return com::Unregister(false);
  } catch (...) {
    return SELFREG_E_CLASS;
  }
}

// regsvr32 /i:user (with /n: without DllRegisterServer) registers for the current user only,
// needing no administrator rights; /u /i:user removes that again. No command line, or an
// empty one, means every user.
HRESULT STDAPICALLTYPE DllInstall(BOOL install, LPCWSTR commandLine) {
  bool perUser = false;
  if (commandLine && *commandLine) {
    // The comparison ignores case, so "USER" works too; any other text is rejected before anything
    // is written.
    if (CompareStringOrdinal(commandLine, -1, L"user", -1, TRUE) != CSTR_EQUAL) {
      return E_INVALIDARG;
    }
    perUser = true;
  }
  try {
    // The same per-user choice steers both directions, so /u /i:user removes exactly the
    // HKEY_CURRENT_USER keys and per-user type library that /i:user wrote.
    return install ? com::Register(perUser) : com::Unregister(perUser);
  } catch (...) {
    return SELFREG_E_CLASS;
  }
}

}  // extern "C"
