// SPDX-License-Identifier: MIT
// A type library as a control library's resources hold it: what the reader accepts is
// written back to the same bytes' meaning.
#include <cstdint>
#include <cstdlib>

#include "platform/TypeLib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = platform::ParseTypeLib(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const auto again = platform::ParseTypeLib(platform::SerializeTypeLib(*parsed));
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
