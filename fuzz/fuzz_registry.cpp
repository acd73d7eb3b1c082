// SPDX-License-Identifier: MIT
// The registry file: text the parser accepts is written back in a form that reads back the
// same, and every key it lists is found.
#include <cstdint>
#include <cstdlib>

#include "platform/Registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = platform::Registry::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const std::string written = parsed->Serialize();
  const auto again = platform::Registry::Parse(written);
  if (!again || again->Serialize() != written) std::abort();
  for (const std::string& key : parsed->Keys())
    if (!parsed->HasKey(key) || !again->HasKey(key)) std::abort();
  return 0;
}
