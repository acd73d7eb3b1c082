// SPDX-License-Identifier: MIT
// regctl: registers and unregisters component libraries and lists the registered classes.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>

#include "platform/EntryPoints.h"
#include "platform/Loader.h"
#include "platform/Text.h"
#include "platform/Registry.h"

namespace {

using platform::Failed;
using platform::HResult;

constexpr const char* kUsage = R"(usage: regctl register [--system] PATH
       regctl unregister [--system] PATH
       regctl list [--system]
       regctl --help | --version

register     loads the component library at PATH and calls its DllRegisterServer, which
             records its classes, ProgIDs and type library in the registry
unregister   loads the library at PATH and calls its DllUnregisterServer
list         prints one line per registered class: PROGID CLSID LIBRARY
--system     works on the system registry, which serves every user, instead of the user's

Hosts look a class up in the user's registry first, then in the system registry.

The user's registry is the file named by $AUTOMATION_REGISTRY when it is set and not empty,
else $XDG_DATA_HOME/automation/registry, else ~/.local/share/automation/registry. A build
registers its libraries in BUILD/registry; use that one with
  AUTOMATION_REGISTRY=BUILD/registry regctl list

The system registry is the file named by $AUTOMATION_SYSTEM_REGISTRY when it is set and not
empty, else PREFIX/share/automation/registry of the installation whose lib folder holds the
framework library, libmirvo-platform.so: /usr/share/automation/registry for the Debian
packages, BUILD/share/automation/registry in a build tree.

To register a library for your own user registry, run it without AUTOMATION_REGISTRY set:
  env -u AUTOMATION_REGISTRY regctl register /path/to/libmirvo.so
To register it for every user (as root, or as the owner of the installation):
  regctl register --system /path/to/libmirvo.so

Exit status: 0 on success, 1 when the operation failed, 2 on a usage error.
)";

// A usage error: what was wrong, then the usage.
int Usage(const std::string& what) {
  // Always exit status 2, as the usage text promises.
  std::cerr << "regctl: " << what << "\n\n" << kUsage;
  return 2;
}

int Fail(std::string_view what, const std::string& path, std::string_view why) {
  // Operational failures go to standard output, unlike usage errors, and give exit status 1.
  std::cout << "regctl: cannot " << what << " " << path << ": " << why << std::endl;
  return 1;
}

// Loads the library and runs one of its registration entry points.
int RunEntryPoint(bool doRegister, const std::string& arg) {
  const std::string what = doRegister ? "register" : "unregister";
  std::error_code ec;
  // For example, lib/../lib/x.so given in /b becomes /b/lib/x.so, the path that is both loaded and
  // printed.
  std::filesystem::path abs = std::filesystem::absolute(arg, ec);
  if (ec) return Fail(what, arg, ec.message());
  const std::string path = abs.lexically_normal().string();
  // An error while checking is treated like a missing file.
  if (!std::filesystem::exists(path, ec))
    return Fail(what, path, "no such file (give the path of a component library, such as "
                            "BUILD/lib/libmirvo.so)");
  // The library's own entry point would create the registry to take nothing out of it.
  const std::string registry = platform::RegistryPath();
  // Only unregister needs the registry to exist already. The hint adds --system when the registry
  // in use is the system one.
  if (!doRegister && !std::filesystem::exists(registry, ec))
    return Fail(what, path, "the registry " + registry + " does not exist, so nothing is "
                            "registered there (regctl list" +
                            (platform::SystemRegistryPath() == registry ? " --system" : "") +
                            " shows what is)");

  void* handle = nullptr;
  std::string why;
  if (const HResult hr = platform::LoadLibrary(path, handle, why); Failed(hr))
    return Fail(what, path, "the library cannot be loaded: " + (why.empty() ? platform::DescribeResult(hr) : why));
  const char* symbol = doRegister ? "DllRegisterServer" : "DllUnregisterServer";
  // Both entry points share one signature, so either symbol is cast to the same function type.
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
  // The subkey's default value is tried first, for example the default of KEY\ProgID; only when
  // that is absent is the value named ProgID on KEY itself read.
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
    // Skips keys outside the class root (compared case-insensitively) and the root key itself.
    if (key.size() <= root.size() || !platform::StartsWithNoCase(key, root)) continue;
    const std::optional<platform::Guid> clsid = platform::Guid::Parse(key.substr(root.size()));
    if (!clsid) continue;  // a subkey of a class, or not a class
    const auto progId = ClassValue(reg, key, platform::regkeys::ProgId);
    const auto library = ClassValue(reg, key, platform::regkeys::InprocServer);
    // A missing or empty ProgID or library prints as "-", so each line keeps its three fields.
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
  if (argc == 2 && !std::strcmp(argv[1], "--version")) {
    std::cout << "regctl (Mirvo) " MIRVO_VERSION "\n";
    return 0;
  }
  // A bare regctl is a usage error.
  if (argc < 2) return Usage("no command");
  const std::string command = argv[1];
  if (command != "register" && command != "unregister" && command != "list") {
    return Usage((command.starts_with("-") ? "unknown option " : "unknown command ") + command);
  }
  std::vector<std::string_view> args;
  bool system = false;
  // --system may appear anywhere after the command; a lone "-" counts as a PATH.
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--system") {
      if (system) return Usage("--system given twice");
      system = true;
    } else if (arg.starts_with("-") && arg.size() > 1) {
      return Usage("unknown option " + std::string(arg));
    } else {
      args.push_back(arg);
    }
  }
  // list takes no PATH; register and unregister take exactly one.
  const std::size_t wanted = command == "list" ? 0 : 1;
  if (args.size() != wanted) {
    return Usage(command + (wanted ? " takes one PATH" : " takes no PATH") + ", not " +
                 std::to_string(args.size()));
  }
  if (system) {
    // The libraries write to the registry RegistryPath names, which follows this variable.
    const std::string path = platform::SystemRegistryPath();
    // When no system registry location can be worked out, the command fails with status 1 before
    // anything runs.
    if (path.empty()) {
      std::cout << "regctl: cannot tell where the system registry is" << std::endl;
      return 1;
    }
    ::setenv("AUTOMATION_REGISTRY", path.c_str(), 1);
  }
  // Both List and RunEntryPoint read RegistryPath, so with --system they act on the system
  // registry set above.
  if (command == "list") return List();
  return RunEntryPoint(command == "register", std::string(args[0]));
}
