#include "platform/PropertyBag.h"

namespace platform {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

void MemoryPropertyBag::Put(std::string name, Variant value) {
  values_[Lower(name)] = value.Deref();
}

HResult MemoryPropertyBag::Read(std::string_view name, Variant& value,
                                const Variant& defaultValue) {
  reads_.emplace_back(name);
  const auto it = values_.find(Lower(name));
  value = it != values_.end() ? it->second : defaultValue.Deref();
  return S_OK;
}

HResult MemoryPropertyBag::Write(std::string_view name, const Variant& value,
                                 const Variant& defaultValue) {
  writes_.push_back({std::string(name), value.Deref(), defaultValue.Deref()});
  if (value == defaultValue)
    values_.erase(Lower(name));
  else
    values_[Lower(name)] = value.Deref();
  return S_OK;
}

}  // namespace platform
