// SPDX-License-Identifier: MIT
// ASCII case handling for names that compare without regard to case (automation member
// names, registry keys, bag names, MIME field names). Bytes outside A-Z are compared exactly.
#pragma once

#include <string>
#include <string_view>

namespace platform {

[[nodiscard]] constexpr char AsciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] std::string AsciiLower(std::string_view s);
[[nodiscard]] bool EqualsNoCase(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] bool StartsWithNoCase(std::string_view s, std::string_view prefix) noexcept;

}  // namespace platform
