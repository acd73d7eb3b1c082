// Replies of the STAT and LIST commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mirvo {

struct StatResult {
  std::int16_t count;
  std::int32_t size;
};

// A STAT reply: "+OK", the message count and the mailbox size, then any words, which are
// ignored. Words are separated by blanks (space, tab); a trailing CR LF is allowed. Numbers
// are plain decimal digits within range of their fields; anything else gives nullopt.
[[nodiscard]] std::optional<StatResult> ParseStatLine(std::string_view line);

struct ListEntry {
  std::int16_t number;
  std::int32_t size;
};

// A scan-listing line: the message number and its size, then any words, which are ignored.
// Same word and number rules as ParseStatLine.
[[nodiscard]] std::optional<ListEntry> ParseListLine(std::string_view line);

}  // namespace mirvo
