// SPDX-License-Identifier: MIT
// Every coercion between automation values, on values made of the input (byte 0: the source
// type, byte 1: the target type): a success has the target type, and whole numbers and
// Booleans come back unchanged through their text. Assigning through each kind of reference
// fails or stores.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/Variant.h"

namespace {

template <typename T>
T Bytes(std::string_view s) {
  T v{};
  std::memcpy(&v, s.data(), std::min(sizeof v, s.size()));
  return v;
}

platform::Variant Make(platform::VarType type, std::string_view s) {
  using platform::Variant;
  switch (type) {
    case platform::VarType::Integer: return Variant::Integer(Bytes<std::int16_t>(s));
    case platform::VarType::Long: return Variant::Long(Bytes<std::int32_t>(s));
    case platform::VarType::Single: return Variant::Single(Bytes<float>(s));
    case platform::VarType::Boolean: return Variant::Boolean(Bytes<std::uint8_t>(s) & 1);
    case platform::VarType::String: return Variant::String(std::string(s));
    case platform::VarType::Missing: return Variant::Missing();
    default: return Variant();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform;
  if (size < 2) return 0;
  const auto from = static_cast<VarType>(data[0] % 7);
  const auto to = static_cast<VarType>(data[1] % 7);
  const Variant in = Make(from, std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
  Variant out;
  if (Succeeded(ChangeType(in, to, out))) {
    if (out.Type() != to || out.IsRef()) std::abort();
    if (to == VarType::Integer || to == VarType::Long || to == VarType::Boolean) {
      Variant text, back;
      if (Failed(ChangeType(out, VarType::String, text)) || Failed(ChangeType(text, to, back)) ||
          !(back == out))
        std::abort();
    }
  }
  std::int16_t i = 0, b = 0;
  std::int32_t l = 0;
  float f = 0;
  std::string s;
  for (Variant ref : {Variant::RefInteger(&i), Variant::RefLong(&l), Variant::RefSingle(&f),
                      Variant::RefBoolean(&b), Variant::RefString(&s)})
    (void)ref.Assign(in);
  if (b != VARIANT_TRUE && b != VARIANT_FALSE) std::abort();
  return 0;
}
