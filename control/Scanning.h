// SPDX-License-Identifier: MIT
// Line and text scanning over the bytes of a POP3 conversation. Lines end in CR LF; a lone CR
// or LF is an ordinary character.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Text.h"

namespace mirvo {

// Cursor over the complete lines of a buffer that only grows at its end. Each byte is
// examined once, however the buffer was appended to.
struct LineScanner {
 public:
  // The next complete line with its CR LF, or nullopt while the next line is incomplete.
  // `buffer` is the same buffer as on earlier calls, possibly longer.
  [[nodiscard]] std::optional<std::string_view> Next(std::string_view buffer);
  // Offset in the buffer of the first line not yet returned.
  [[nodiscard]] std::size_t LineStart() const noexcept { return lineStart_; }

 private:
  std::size_t lineStart_ = 0;
  std::size_t searched_ = 0;
};

[[nodiscard]] constexpr bool StartsWith(std::string_view s, std::string_view prefix) noexcept {
  return s.starts_with(prefix);
}

using platform::EqualsNoCase;
using platform::StartsWithNoCase;

// `body` with the leading "." removed from every line that begins with one.
[[nodiscard]] std::string DotUnstuff(std::string_view body);
// The same, done in place over `size` bytes at `text`; returns the new size.
[[nodiscard]] std::size_t DotUnstuffInPlace(char* text, std::size_t size);

// The offset of the first line of `body` at or after `from` that begins with "--" (the only
// lines that can delimit a part), or npos. The body's first line never counts.
[[nodiscard]] std::size_t FindDashLine(std::string_view body, std::size_t from);

// Offsets, rising, of the lines of a body that begin with some text, noted while the body
// arrived so the text need not be searched for them again.
struct NotedLines {
  // At most this many are kept; a body with more is searched again.
  static constexpr std::size_t MaxKept = 4096;
  std::vector<std::size_t> at;  // offsets in the body
  bool more = false;            // there were more than MaxKept, or they were not noted

  [[nodiscard]] bool Any() const noexcept { return more || !at.empty(); }
  void Add(std::size_t offset) {
    if (at.size() < MaxKept) {
      at.push_back(offset);
    } else {
      more = true;
    }
  }
};

// Lines that were not noted: the text has to be searched.
inline const NotedLines NotNoted{.at = {}, .more = true};

// Where a message's lines that begin with "." have that dot, so the extra dots can be dropped
// without searching the text again.
using Stuffing = NotedLines;

// `text`, which starts `offset` bytes into a body whose extra dots `stuffing` lists, without
// those dots; the same as DotUnstuff(text) when `text` starts at a line start.
[[nodiscard]] std::string DotUnstuff(std::string_view text, std::size_t offset,
                                     const Stuffing& stuffing);
// The same, done in place over `size` bytes at `text`; returns the new size.
[[nodiscard]] std::size_t DotUnstuffInPlace(char* text, std::size_t size, std::size_t offset,
                                            const Stuffing& stuffing);
// The same, written to `to`, which is `text` itself or before it in the same buffer: moving
// the text and dropping its extra dots take one pass. Returns the size written.
[[nodiscard]] std::size_t DotUnstuffDown(char* to, std::string_view text, std::size_t offset,
                                         const Stuffing& stuffing);

// A copy, without the extra dots, of a body from `start` on, made while the body arrives so
// that the part that begins there needs no copying once the whole message is in. Only for
// bodies whose dots are all noted.
struct EarlyCopy {
  std::size_t start = 0;   // offset in the body
  std::size_t copied = 0;  // the body is copied up to this offset
  std::string text;

  // Copies on up to `end`, an offset in `body`.
  void Extend(std::string_view body, std::size_t end, const Stuffing& stuffing);
  // The copy of the body from `start` to `end`: extended, or cut back, to there.
  [[nodiscard]] std::string Take(std::string_view body, std::size_t end, const Stuffing& stuffing);
};

}  // namespace mirvo
