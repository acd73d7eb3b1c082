// Line and text scanning over the bytes of a POP3 conversation. Lines end in CR LF; a lone CR
// or LF is an ordinary character.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace mirvo
