// SPDX-License-Identifier: MIT
// A property bag in memory: what hosts use to save and restore a control's settings.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/Com.h"
#include "platform/Variant.h"

namespace platform {

class MemoryPropertyBag final : public IPropertyBag {
 public:
  struct Write {
    std::string name;
    Variant value;
    Variant defaultValue;
  };

  // Puts a saved value in the bag, as if a previous save had written it.
  void Put(std::string name, Variant value);

  HResult Read(std::string_view name, Variant& value, const Variant& defaultValue) override;
  // Records the write; keeps the value only when it differs from its default.
  HResult Write(std::string_view name, const Variant& value,
                const Variant& defaultValue) override;

  // The values kept, by name (names compare case-insensitively).
  [[nodiscard]] const std::map<std::string, Variant>& Values() const { return values_; }
  // Every Write call, in order.
  [[nodiscard]] const std::vector<struct Write>& Writes() const { return writes_; }
  // Every name read, in order.
  [[nodiscard]] const std::vector<std::string>& Reads() const { return reads_; }

 private:
  std::map<std::string, Variant> values_;  // lower-cased name -> value
  std::vector<struct Write> writes_;
  std::vector<std::string> reads_;
};

}  // namespace platform
