// regctl: registers and unregisters component libraries and lists the registered classes.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/EntryPoints.h"
#include "platform/Loader.h"
#include "platform/Text.h"
#include "platform/Registry.h"

namespace {

using platform::Failed;
using platform::HResult;

constexpr const char* kUsage = R"(usage: regctl register PATH
       regctl unregister PATH
       regctl list

register     loads the component library at PATH and calls its DllRegisterServer, which
             records its classes, ProgIDs and type library in the registry
unregister   loads the library at PATH and calls its DllUnregisterServer
list         prints one line per registered class: PROGID CLSID LIBRARY

The registry is the file named by $AUTOMATION_REGISTRY when it is set and not empty, else
$XDG_DATA_HOME/automation/registry, else ~/.local/share/automation/registry. A build
registers its libraries in BUILD/registry; use that one with
  AUTOMATION_REGISTRY=BUILD/registry regctl list

To register a library for your own user registry, run it without AUTOMATION_REGISTRY set:
  env -u AUTOMATION_REGISTRY regctl register /path/to/libmirvo.so

Exit status: 0 on success, 1 when the operation failed, 2 on a usage error.
)";

int Usage() {
  std::cerr << kUsage;
  return 2;
}

int Fail(std::string_view what, const std::string& path, std::string_view why) {
  std::cout << "regctl: cannot " << what << " " << path << ": " << why << std::endl;
  return 1;
}

// Loads the library and runs one of its registration entry points.
int RunEntryPoint(bool doRegister, const std::string& arg) {
  const std::string what = doRegister ? "register" : "unregister";
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(arg, ec);
  if (ec) return Fail(what, arg, ec.message());
  const std::string path = abs.lexically_normal().string();

  void* handle = nullptr;
  if (const HResult hr = platform::LoadLibrary(path, handle); Failed(hr))
    return Fail(what, path, "cannot load the library: " + platform::DescribeResult(hr));
  const char* symbol = doRegister ? "DllRegisterServer" : "DllUnregisterServer";
  const auto entry = reinterpret_cast<DllRegisterServerFn>(platform::LibrarySymbol(handle, symbol));
  if (!entry) return Fail(what, path, std::string("the library exports no ") + symbol);
  if (const HResult hr = entry(); Failed(hr))
    return Fail(what, path, std::string(symbol) + " failed: " + platform::DescribeResult(hr));

  std::cout << (doRegister ? "registered " : "unregistered ") << path
            << (doRegister ? " in " : " from ") << platform::RegistryPath() << std::endl;
  return 0;
}

// The default value of the subkey `name` of `key`, else the value `name` of `key` itself.
std::optional<std::string> ClassValue(const platform::Registry& reg, const std::string& key,
                                      std::string_view name) {
  if (auto v = reg.GetValue(key + "\\" + std::string(name))) return v;
  return reg.GetValue(key, name);
}

int List() {
  const std::string path = platform::RegistryPath();
  platform::Registry reg;
  if (const HResult hr = platform::ReadRegistry(path, reg); Failed(hr)) {
    std::cout << "regctl: cannot read " << path << ": " << platform::DescribeResult(hr)
              << std::endl;
    return 1;
  }
  const std::string_view root = platform::regkeys::Clsid;
  for (const std::string& key : reg.Keys()) {
    if (key.size() <= root.size() || !platform::StartsWithNoCase(key, root)) continue;
    const std::optional<platform::Guid> clsid = platform::Guid::Parse(key.substr(root.size()));
    if (!clsid) continue;  // a subkey of a class, or not a class
    const auto progId = ClassValue(reg, key, platform::regkeys::ProgId);
    const auto library = ClassValue(reg, key, platform::regkeys::InprocServer);
    std::cout << (progId && !progId->empty() ? *progId : "-") << ' ' << clsid->ToString() << ' '
              << (library && !library->empty() ? *library : "-") << '\n';
  }
  std::cout.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::cout << kUsage;
    return 0;
  }
  if (argc == 3 && !std::strcmp(argv[1], "register")) return RunEntryPoint(true, argv[2]);
  if (argc == 3 && !std::strcmp(argv[1], "unregister")) return RunEntryPoint(false, argv[2]);
  if (argc == 2 && !std::strcmp(argv[1], "list")) return List();
  return Usage();
}
