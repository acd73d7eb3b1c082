// SPDX-License-Identifier: MIT
// The exported entry points of the library: registration, the class factory, unloading and
// resources. Nothing thrown inside may cross them.
#include <dlfcn.h>

#include <exception>
#include <string>

#include "control/FrmAbout.h"
#include "control/ModMirvo.h"
#include "control/Pop3Mail.h"
#include "control/Resources.h"
#include "control/TypeLibrary.h"
#include "platform/EntryPoints.h"
#include "platform/Loader.h"
#include "platform/QtComponents.h"
#include "platform/Registry.h"

namespace mirvo {
namespace {

using platform::HResult;

// One static factory serves every request. Its reference calls move the library lock rather than
// the factory's own lifetime, and the counts they return are fixed numbers, not real counts.
class Pop3MailFactory final : public platform::IClassFactory {
 public:
  std::uint32_t AddRef() override {
    LibraryLock().Add();
    return 2;
  }
  std::uint32_t Release() override {
    LibraryLock().Remove();
    return 1;
  }
  // The module is started on first use, and each call creates a new control. Exceptions become
  // HResults because nothing may cross the entry point, and control stays null on any failure.
  HResult CreateInstance(platform::IControl*& control) override {
    control = nullptr;
    try {
      EnsureModuleStarted();
      control = Pop3Mail::Create(components_);
      return platform::S_OK;
    } catch (const std::bad_alloc&) {
      return platform::E_OUTOFMEMORY;
    } catch (...) {
      return platform::E_FAIL;
    }
  }
  // Uses the same counter as AddRef and Release, which DllCanUnloadNow reads.
  HResult LockServer(bool lock) override {
    if (lock) {
      LibraryLock().Add();
    } else {
      LibraryLock().Remove();
    }
    return platform::S_OK;
  }

 private:
  platform::QtComponentFactory components_;
};

// A function-local static, built on the first call and handed out by every DllGetClassObject.
Pop3MailFactory& Factory() {
  static Pop3MailFactory factory;
  return factory;
}

// The path this library was loaded from.
std::string OwnPath() {
  Dl_info info{};
  // Looks up the address of a function inside this library, so dladdr names this shared object's
  // file. An empty result makes Register return SELFREG_E_CLASS.
  if (dladdr(reinterpret_cast<const void*>(&OwnPath), &info) == 0 || !info.dli_fname) return {};
  char resolved[4096];
  // realpath makes the path absolute and resolves links. If that fails, the name the loader
  // reported is used as it stands.
  if (realpath(info.dli_fname, resolved)) return resolved;
  return info.dli_fname;
}

std::string Key(std::string_view root, const platform::Guid& g) {
  return std::string(root) + g.ToString();
}

std::string TypeLibKey() {
  return Key(platform::regkeys::TypeLibRoot, LIBID_Mirvo) + "\\11.0";
}

// The keys registration writes, each removed whole on unregistration.
std::vector<std::string> OwnKeys() {
  return {Key(platform::regkeys::Clsid, CLSID_Pop3Mail), ProgId_Pop3Mail, TypeLibKey(),
          Key(platform::regkeys::InterfaceRoot, IID_Pop3Mail),
          Key(platform::regkeys::InterfaceRoot, DIID_Pop3MailEvents)};
}

HResult Register() {
  const std::string path = OwnPath();
  if (path.empty()) return platform::SELFREG_E_CLASS;
  const std::string libid = LIBID_Mirvo.ToString();
  // Every key is written inside one EditRegistry call. These are the class key with the library
  // path, ProgId, control marker, toolbox bitmap as "path,id" and type library, the ProgId's link
  // back to the CLSID, the type library entry, and both interfaces.
  return platform::EditRegistry(platform::RegistryPath(), [&](platform::Registry& reg) {
    using namespace platform::regkeys;
    const std::string cls = Key(Clsid, CLSID_Pop3Mail);
    reg.SetValue(cls, "", "Pop3Mail");
    reg.SetValue(cls + "\\" + std::string(InprocServer), "", path);
    reg.SetValue(cls + "\\" + std::string(ProgId), "", ProgId_Pop3Mail);
    reg.SetValue(cls + "\\" + std::string(Control), "", "");
    reg.SetValue(cls + "\\" + std::string(ToolboxBitmap), "",
                 path + "," + std::to_string(ToolboxBitmapId));
    reg.SetValue(cls + "\\" + std::string(TypeLib), "", libid);
    reg.SetValue(cls + "\\" + std::string(Version), "", "11.0");
    reg.SetValue(std::string(ProgId_Pop3Mail) + "\\CLSID", "", CLSID_Pop3Mail.ToString());
    reg.SetValue(TypeLibKey(), "", "Mirvo");
    reg.SetValue(TypeLibKey() + "\\0\\linux", "", path + ",1");
    reg.SetValue(TypeLibKey() + "\\HELPDIR", "", "");
    for (const auto& [iid, name] : {std::pair{IID_Pop3Mail, "_Pop3Mail"},
                                    std::pair{DIID_Pop3MailEvents, "__Pop3Mail"}}) {
      const std::string key = Key(InterfaceRoot, iid);
      reg.SetValue(key, "", name);
      reg.SetValue(key + "\\TypeLib", "", libid);
      reg.SetValue(key + "\\TypeLib", "Version", "11.0");
    }
  });
}

HResult Unregister() {
  // The own keys are deleted first, each with its subkeys, so any key still found under the
  // library's identifier afterwards belongs to another version.
  return platform::EditRegistry(platform::RegistryPath(), [](platform::Registry& reg) {
    for (const std::string& key : OwnKeys()) reg.DeleteKey(key);
    // The library's identifier key goes too when no other version is left under it.
    const std::string libKey = Key(platform::regkeys::TypeLibRoot, LIBID_Mirvo);
    bool otherVersions = false;
    for (const std::string& key : reg.Keys()) {
      // Matches only keys that begin with libKey followed by a backslash. For example, libKey\10.0
      // keeps the identifier key, while libKey alone or a longer identifier sharing the prefix
      // does not.
      if (key.size() > libKey.size() && key.compare(0, libKey.size() + 1, libKey + "\\") == 0) {
        otherVersions = true;
      }
    }
    if (!otherVersions) reg.DeleteKey(libKey);
  });
}

// Run when a process loads the library: prepares the framework's hooks, nothing more.
__attribute__((constructor)) void LibraryLoaded() { SetAboutWindowFactory(&CreateFrmAbout); }

}  // namespace
}  // namespace mirvo

extern "C" {

// Any exception becomes SELFREG_E_CLASS, so nothing is thrown into the caller.
__attribute__((visibility("default"))) platform::HResult DllRegisterServer() {
  try {
    return mirvo::Register();
  } catch (...) {
    return platform::SELFREG_E_CLASS;
  }
}

__attribute__((visibility("default"))) platform::HResult DllUnregisterServer() {
  try {
    return mirvo::Unregister();
  } catch (...) {
    return platform::SELFREG_E_CLASS;
  }
}

__attribute__((visibility("default"))) platform::HResult DllGetClassObject(
    const platform::Guid* clsid, platform::IClassFactory** factory) {
  // Returns E_POINTER if either pointer is null. *factory is cleared before the class check, so an
  // unknown CLSID leaves it null.
  if (!clsid || !factory) return platform::E_POINTER;
  *factory = nullptr;
  if (*clsid != mirvo::CLSID_Pop3Mail) return platform::CLASS_E_CLASSNOTAVAILABLE;
  // The reference taken here holds a library lock until the caller releases the factory.
  mirvo::Factory().AddRef();
  *factory = &mirvo::Factory();
  return platform::S_OK;
}

__attribute__((visibility("default"))) platform::HResult DllCanUnloadNow() {
  // The library reports it can unload only while no lock is held.
  return mirvo::LibraryLock().Idle() ? platform::S_OK : platform::S_FALSE;
}

__attribute__((visibility("default"))) platform::HResult AutomationGetResource(
    const char* type, int number, const void** data, std::size_t* size) {
  if (!type || !data || !size) return platform::E_POINTER;
  try {
    const auto bytes = mirvo::FindResource(type, number);
    // An unknown type or number gives E_INVALIDARG and leaves data and size untouched.
    if (!bytes) return platform::E_INVALIDARG;
    *data = bytes->data();
    *size = bytes->size();
    return platform::S_OK;
  } catch (...) {
    return platform::E_FAIL;
  }
}

}  // extern "C"
