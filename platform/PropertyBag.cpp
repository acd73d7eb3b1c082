// SPDX-License-Identifier: MIT
#include "platform/PropertyBag.h"

#include "platform/Text.h"

namespace platform {

namespace {

}  // namespace

// Keyed by the lower-cased name, so any casing reads it back and a later Put replaces it.
void MemoryPropertyBag::Put(std::string name, Variant value) {
  values_[AsciiLower(name)] = value.Deref();
}

HResult MemoryPropertyBag::Read(std::string_view name, Variant& value,
                                const Variant& defaultValue) {
  // Logged as given, whether found or not.
  reads_.emplace_back(name);
  const auto it = values_.find(AsciiLower(name));
  value = it != values_.end() ? it->second : defaultValue.Deref();
  return S_OK;
}

HResult MemoryPropertyBag::Write(std::string_view name, const Variant& value,
                                 const Variant& defaultValue) {
  writes_.push_back({std::string(name), value.Deref(), defaultValue.Deref()});
  // A value equal to its default drops any kept one, so Values holds only changed settings.
  if (value == defaultValue)
    values_.erase(AsciiLower(name));
  else
    values_[AsciiLower(name)] = value.Deref();
  return S_OK;
}

}  // namespace platform
