// SPDX-License-Identifier: MIT
// Replies of the STAT, LIST and UIDL commands.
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

struct UidEntry {
  std::int16_t number;
  std::string_view uid;  // points into the line given
};

// A unique-id listing line: the message number, then the message's unique-id, a word of 1 to
// 70 characters from 0x21 to 0x7E, and nothing else (blanks and a CR LF may follow). Hosts
// store and compare unique-ids, so a line that does not give exactly one is refused (nullopt)
// rather than cut down to a word that might name another message.
[[nodiscard]] std::optional<UidEntry> ParseUidLine(std::string_view line);

// The reply to a UIDL for one message: "+OK", then a unique-id listing line.
[[nodiscard]] std::optional<UidEntry> ParseUidStatusLine(std::string_view line);

}  // namespace mirvo
