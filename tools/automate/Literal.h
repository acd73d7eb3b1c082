// SPDX-License-Identifier: MIT
// The value notation of automate scripts and transcripts: Long, String and Boolean literals
// in, any automation value out.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Variant.h"

namespace automate {

struct LiteralResult {
  bool ok = false;
  platform::Variant value;
  std::string error;  // why the text is not a literal, when !ok
};

// Parses one literal: a decimal integer (Long, int32 range), a double-quoted String with the
// escapes \r \n \t \\ \" \xHH, or True / False.
[[nodiscard]] LiteralResult ParseLiteral(std::string_view text);

// The literal form of a value (through a reference): Strings quoted and escaped, numbers in
// decimal (Single as its shortest round-trip text), Booleans True / False.
[[nodiscard]] std::string FormatValue(const platform::Variant& value);

// An event or call as transcripts show it: NAME(ARG, ...), each argument as FormatValue gives it.
[[nodiscard]] std::string FormatCall(std::string_view name, std::span<const platform::Variant> args);

// A number of twips: a whole number without a fraction, else the shortest round-trip text.
[[nodiscard]] std::string FormatTwips(float twips);

// Splits a script line at blanks; a double-quoted part (escapes included) stays in its token
// with its quotes. False with `error` set for an unterminated quote.
[[nodiscard]] bool Tokenize(std::string_view line, std::vector<std::string>& tokens,
                            std::string& error);

}  // namespace automate
