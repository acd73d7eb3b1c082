// SPDX-License-Identifier: MIT
// The registries of component classes: small text files of keys and named values. Hosts look
// a class up in the user's registry first (AUTOMATION_REGISTRY, or under the XDG data
// directory), then in the system registry of the installation (where packages register
// controls for every user).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Com.h"

namespace platform {

// Keys are paths such as "CLSID\{...}" or "Mirvo.Pop3Mail"; each holds named string values,
// the default value under the name "". Key and value names compare case-insensitively.
class Registry {
 public:
  void SetValue(std::string_view key, std::string_view name, std::string_view value);
  [[nodiscard]] std::optional<std::string> GetValue(std::string_view key,
                                                    std::string_view name = "") const;
  // Removes the key and every key below it ("A\B" is below "A"); false when none existed.
  bool DeleteKey(std::string_view key);
  [[nodiscard]] bool HasKey(std::string_view key) const;
  // All keys, in sorted order.
  [[nodiscard]] std::vector<std::string> Keys() const;

  // The file form; Parse returns nullopt for text Serialize would not write.
  [[nodiscard]] std::string Serialize() const;
  [[nodiscard]] static std::optional<Registry> Parse(std::string_view text);

 private:
  // Lower-cased key -> (original key, lower-cased name -> (original name, value)).
  struct Key {
    std::string name;
    std::map<std::string, std::pair<std::string, std::string>> values;
  };
  std::map<std::string, Key> keys_;
};

// The registry file of this user: $AUTOMATION_REGISTRY when set and not empty, else
// $XDG_DATA_HOME/automation/registry, else $HOME/.local/share/automation/registry.
[[nodiscard]] std::string RegistryPath();

// The system registry: $AUTOMATION_SYSTEM_REGISTRY when set and not empty, else
// automation/registry in the data folder of the installation this framework library belongs
// to (PREFIX/share/automation/registry for PREFIX/lib/libmirvo-platform.so), or "" when the
// library's own path cannot be told.
[[nodiscard]] std::string SystemRegistryPath();

// The registries hosts search, in order: the user's, then the system registry when its place
// can be told.
[[nodiscard]] std::vector<std::string> RegistrySearchPaths();
// The same as hosts name it when a class is not found: "USER, then SYSTEM".
[[nodiscard]] std::string DescribeRegistrySearch();

// Reads the registry at `path` (a missing file is an empty registry).
[[nodiscard]] HResult ReadRegistry(const std::string& path, Registry& out);

// Under an exclusive lock on the file: reads it, applies `edit`, and replaces the file
// atomically. Creates missing parent folders.
[[nodiscard]] HResult EditRegistry(const std::string& path,
                                   const std::function<void(Registry&)>& edit);

}  // namespace platform
