// SPDX-License-Identifier: MIT
#include "control/Listing.h"

#include <limits>

namespace mirvo {

namespace {

constexpr bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

// Splits off the next blank-separated word of `rest`; empty when there is none.
std::string_view NextWord(std::string_view& rest) noexcept {
  // Skips leading blanks, then takes the run of non-blanks up to the next blank. Only the word and
  // what precedes it are removed, so later calls see any trailing blanks. For an empty or
  // all-blank `rest` it returns an empty word and leaves `rest` empty.
  std::size_t i = 0;
  while (i < rest.size() && IsBlank(rest[i])) ++i;
  std::size_t j = i;
  while (j < rest.size() && !IsBlank(rest[j])) ++j;
  const std::string_view word = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return word;
}

template <typename Int>
std::optional<Int> ParseNumber(std::string_view word) noexcept {
  if (word.empty()) return std::nullopt;
  // The value is held in 64 bits, so comparing it with Int's maximum after each digit cannot
  // overflow first. For example, "40000" as int16 reaches 40000 > 32767 and gives nullopt. Signs
  // are refused, and leading zeros are accepted.
  std::int64_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<Int>::max()) return std::nullopt;
  }
  return static_cast<Int>(value);
}

// A unique-id as POP3 defines it.
constexpr std::size_t MaxUidLength = 70;

bool IsUid(std::string_view word) noexcept {
  // Only printable ASCII from 0x21 to 0x7E is allowed, so a space or any control character rejects
  // the word.
  if (word.empty() || word.size() > MaxUidLength) return false;
  for (const unsigned char c : word) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

std::string_view WithoutLineEnd(std::string_view line) noexcept {
  // Only a full CR LF pair is stripped. A lone LF stays on the last word, so a unique-id check
  // rejects it.
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  return line;
}

}  // namespace

std::optional<StatResult> ParseStatLine(std::string_view line) {
  std::string_view rest = WithoutLineEnd(line);
  // The status word must be exactly "+OK", in that case.
  if (NextWord(rest) != "+OK") return std::nullopt;
  const auto count = ParseNumber<std::int16_t>(NextWord(rest));
  const auto size = ParseNumber<std::int32_t>(NextWord(rest));
  if (!count || !size) return std::nullopt;
  return StatResult{*count, *size};
}

std::optional<ListEntry> ParseListLine(std::string_view line) {
  std::string_view rest = WithoutLineEnd(line);
  // A listing line has no status word and begins with the number.
  const auto number = ParseNumber<std::int16_t>(NextWord(rest));
  const auto size = ParseNumber<std::int32_t>(NextWord(rest));
  if (!number || !size) return std::nullopt;
  return ListEntry{*number, *size};
}

std::optional<UidEntry> ParseUidLine(std::string_view line) {
  std::string_view rest = WithoutLineEnd(line);
  const auto number = ParseNumber<std::int16_t>(NextWord(rest));
  const std::string_view uid = NextWord(rest);
  // An empty next word means only blanks remain after the unique-id.
  if (!number || !IsUid(uid) || !NextWord(rest).empty()) return std::nullopt;
  return UidEntry{*number, uid};
}

std::optional<UidEntry> ParseUidStatusLine(std::string_view line) {
  std::string_view rest = WithoutLineEnd(line);
  if (NextWord(rest) != "+OK") return std::nullopt;
  // `rest` still views `line`, so the returned uid points into the caller's line.
  return ParseUidLine(rest);
}

}  // namespace mirvo
