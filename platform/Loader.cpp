// SPDX-License-Identifier: MIT
#include "platform/Loader.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/EntryPoints.h"
#include "platform/Registry.h"

namespace platform {

namespace {

std::mutex& LibrariesMutex() {
  static std::mutex m;
  return m;
}

// Libraries loaded so far, by the path they were loaded from; never unloaded.
std::map<std::string, void*>& Libraries() {
  static std::map<std::string, void*> libraries;
  return libraries;
}

// The first value `lookup` finds, looking in the user's registry and then in the system
// registry; REGDB_E_CLASSNOTREG when neither has one. A registry that cannot be read fails
// the lookup rather than being passed over, so a damaged file is noticed.
HResult FindRegistered(
    const std::function<std::optional<std::string>(const Registry&)>& lookup,
    std::string& value) {
  for (const std::string& path : RegistrySearchPaths()) {
    Registry reg;
    if (const HResult hr = ReadRegistry(path, reg); Failed(hr)) return hr;
    if (std::optional<std::string> found = lookup(reg)) {
      value = std::move(*found);
      return S_OK;
    }
  }
  return REGDB_E_CLASSNOTREG;
}

// The library a registry names for a class: the default value of its InprocServer32 subkey,
// or a value of that name on the class key itself.
std::optional<std::string> RegisteredPath(const Registry& reg, const std::string& key) {
  std::optional<std::string> value = reg.GetValue(key + "\\" + std::string(regkeys::InprocServer));
  if (!value) value = reg.GetValue(key, regkeys::InprocServer);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Says once per process, on standard error, that `registry` names for `key` a library file
// that no longer exists, and what happens instead.
void NoteMissingLibrary(const std::string& registry, const std::string& key,
                        const std::string& library, const std::string* next) {
  static std::mutex mutex;
  static std::set<std::string> noted;
  std::lock_guard lock(mutex);
  if (!noted.insert(registry + '\n' + key).second) return;
  std::string text = std::string(program_invocation_short_name) + ": the registry " + registry +
                     " names " + library + " for " + key +
                     ", which does not exist (regctl register PATH registers the library where "
                     "it now lies); ";
  text += next ? "using the entry of " + *next + " instead\n" : "no other registry has the class\n";
  std::fputs(text.c_str(), stderr);
}

// The library path registered for a class, from the first registry that has the class. An
// entry whose library file no longer exists (a build folder removed, a library moved) gives way
// to the next registry's, so a stale user registration does not hide the system's; which
// entry and which file is said on standard error.
HResult ServerPath(const Guid& clsid, std::string& path) {
  const std::string key = std::string(regkeys::Clsid) + clsid.ToString();
  const std::vector<std::string> registries = RegistrySearchPaths();
  HResult result = REGDB_E_CLASSNOTREG;
  std::vector<std::pair<std::string, std::string>> missing;  // (registry, library)
  for (const std::string& registry : registries) {
    Registry reg;
    if (const HResult hr = ReadRegistry(registry, reg); Failed(hr)) return hr;
    std::optional<std::string> found = RegisteredPath(reg, key);
    if (!found) continue;
    // Only a path to a file that is gone is passed over; a bare name is the loader's to find.
    if (found->front() == '/' && ::access(found->c_str(), F_OK) != 0 && errno == ENOENT) {
      missing.emplace_back(registry, *found);
      result = CO_E_DLLNOTFOUND;
      continue;
    }
    for (const auto& [where, library] : missing) NoteMissingLibrary(where, key, library, &registry);
    path = std::move(*found);
    return S_OK;
  }
  for (const auto& [where, library] : missing) NoteMissingLibrary(where, key, library, nullptr);
  return result;
}

}  // namespace

HResult LoadLibrary(const std::string& path, void*& handle) {
  std::string why;
  return LoadLibrary(path, handle, why);
}

HResult LoadLibrary(const std::string& path, void*& handle, std::string& why) {
  std::lock_guard lock(LibrariesMutex());
  auto& libraries = Libraries();
  if (const auto it = libraries.find(path); it != libraries.end()) {
    handle = it->second;
    return S_OK;
  }
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* reason = ::dlerror();
    why = reason ? reason : "";
    return ::access(path.c_str(), F_OK) == 0 ? CO_E_ERRORINDLL : CO_E_DLLNOTFOUND;
  }
  libraries.emplace(path, h);
  handle = h;
  return S_OK;
}

void* LibrarySymbol(void* handle, const char* name) {
  return handle && name ? ::dlsym(handle, name) : nullptr;
}

HResult LibraryResource(void* handle, const char* type, int number, std::string& bytes) {
  const auto get =
      reinterpret_cast<AutomationGetResourceFn>(LibrarySymbol(handle, "AutomationGetResource"));
  if (!get) return CO_E_ERRORINDLL;
  const void* data = nullptr;
  std::size_t size = 0;
  if (const HResult hr = get(type, number, &data, &size); Failed(hr)) return hr;
  if (!data && size > 0) return E_POINTER;
  bytes.assign(static_cast<const char*>(data), size);
  return S_OK;
}

HResult CLSIDFromProgID(std::string_view progId, Guid& clsid) {
  std::string value;
  if (const HResult hr = FindRegistered(
          [&](const Registry& reg) { return reg.GetValue(std::string(progId) + "\\CLSID"); },
          value);
      Failed(hr))
    return hr;
  const std::optional<Guid> parsed = Guid::Parse(value);
  if (!parsed) return REGDB_E_CLASSNOTREG;
  clsid = *parsed;
  return S_OK;
}

HResult GetClassObject(const Guid& clsid, IClassFactory*& factory) {
  factory = nullptr;
  std::string path;
  if (const HResult hr = ServerPath(clsid, path); Failed(hr)) return hr;
  void* handle = nullptr;
  if (const HResult hr = LoadLibrary(path, handle); Failed(hr)) return hr;
  const auto get =
      reinterpret_cast<DllGetClassObjectFn>(LibrarySymbol(handle, "DllGetClassObject"));
  if (!get) return CO_E_ERRORINDLL;
  IClassFactory* f = nullptr;
  if (const HResult hr = get(&clsid, &f); Failed(hr)) return hr;
  if (!f) return E_POINTER;
  factory = f;
  return S_OK;
}

HResult CreateObject(std::string_view progId, IControl*& control, Guid& clsid) {
  control = nullptr;
  if (const HResult hr = CLSIDFromProgID(progId, clsid); Failed(hr)) return hr;
  IClassFactory* raw = nullptr;
  if (const HResult hr = GetClassObject(clsid, raw); Failed(hr)) return hr;
  const Ref<IClassFactory> factory = Ref<IClassFactory>::Adopt(raw);
  IControl* created = nullptr;
  if (const HResult hr = factory->CreateInstance(created); Failed(hr)) return hr;
  if (!created) return E_POINTER;
  control = created;
  return S_OK;
}

HResult LoadTypeLibOfClass(const Guid& clsid, TypeLibDesc& lib) {
  std::string path;
  if (const HResult hr = ServerPath(clsid, path); Failed(hr)) return hr;
  void* handle = nullptr;
  if (const HResult hr = LoadLibrary(path, handle); Failed(hr)) return hr;
  std::string bytes;
  if (const HResult hr = LibraryResource(handle, "TYPELIB", 1, bytes); Failed(hr)) return hr;
  std::optional<TypeLibDesc> parsed = ParseTypeLib(bytes);
  if (!parsed) return E_FAIL;
  lib = std::move(*parsed);
  return S_OK;
}

HResult LoadControlPicture(const Guid& clsid, Picture& picture) {
  std::string path;
  if (const HResult hr = ServerPath(clsid, path); Failed(hr)) return hr;
  void* handle = nullptr;
  if (const HResult hr = LoadLibrary(path, handle); Failed(hr)) return hr;
  std::string bytes;
  if (const HResult hr = LibraryResource(handle, ControlPictureType, ControlPictureNumber, bytes);
      Failed(hr)) {
    return hr;
  }
  std::optional<Picture> decoded = DecodeDib(bytes);
  if (!decoded) return E_FAIL;
  picture = std::move(*decoded);
  return S_OK;
}

}  // namespace platform
