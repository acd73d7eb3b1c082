// SPDX-License-Identifier: MIT
// The message parser on any text: part texts lie inside the message in order, a plain message
// has one part, and no message has more parts than the cap.
#include <cstdint>
#include <cstdlib>

#include "control/Message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const mirvo::ParsedMessage parsed = mirvo::ParseMessage(text);
  const char* pos = text.data();
  for (const mirvo::MessagePart& part : parsed.Parts) {
    if (part.Message.data() < pos || part.Message.data() + part.Message.size() > text.data() + size)
      std::abort();
    pos = part.Message.data() + part.Message.size();
  }
  if (parsed.IsMultipart == parsed.Boundary.empty()) std::abort();
  if (parsed.IsMultipart ? parsed.Parts.size() > mirvo::MAX_PARTS : parsed.Parts.size() != 1)
    std::abort();
  return 0;
}
