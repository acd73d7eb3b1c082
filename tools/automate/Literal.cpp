// SPDX-License-Identifier: MIT
#include "tools/automate/Literal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace automate {

using platform::Variant;
using platform::VarType;

namespace {

// Returns the digit's value, 0 to 15, or -1 for any other character; callers only test for a
// negative result.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

LiteralResult Fail(std::string why) { return {false, {}, std::move(why)}; }

// The caller has already seen the opening quote at text[0], so scanning starts at 1. For example,
// the text "a\x41" with its quotes gives the String aA.
LiteralResult ParseString(std::string_view text) {
  std::string out;
  std::size_t i = 1;
  for (;;) {
    if (i >= text.size()) return Fail("unterminated string");
    const char c = text[i++];
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= text.size()) return Fail("unterminated string");
    const char e = text[i++];
    switch (e) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': {
        // The bounds checks make a \x cut short at the end of the text fail instead of reading
        // past the view.
        const int hi = i < text.size() ? HexDigit(text[i]) : -1;
        const int lo = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        if (hi < 0 || lo < 0) return Fail("\\x needs two hex digits");
        // For example, \x7F gives 7 * 16 + 15 = 127; larger values are cast into char's range.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        return Fail(std::string("unknown escape \\") + e);
    }
  }
  // The closing quote must be the last character, so "a"b fails.
  if (i != text.size()) return Fail("text after the closing quote");
  return {true, Variant::String(std::move(out)), {}};
}

LiteralResult ParseLong(std::string_view text) {
  // Only '-' is taken as a sign, so +5 fails as not a literal, and so does a lone '-'.
  const std::string_view digits = text.front() == '-' ? text.substr(1) : text;
  if (digits.empty()) return Fail("not a literal");
  for (char c : digits)
    if (c < '0' || c > '9') return Fail("not a literal");
  std::int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    // Stopping once v passes 2^31 keeps a long string of digits from overflowing int64. Exactly
    // 2^31 still passes here so that -2147483648 can parse; the range check below then rejects a
    // positive 2147483648.
    if (v > std::int64_t{1} << 31) return Fail("integer out of Long range");
  }
  if (text.front() == '-') v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return Fail("integer out of Long range");
  return {true, Variant::Long(static_cast<std::int32_t>(v)), {}};
}

// to_chars without a format gives the shortest text that reads back as the same float; 32 bytes
// hold any such text.
std::string ShortestFloat(float v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto plain = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c <= 0x7e && c != '\\' && c != '"';
  };
  std::string out = "\"";
  // A string with no control, non-ASCII, backslash or quote byte is appended unchanged. Otherwise
  // each such byte is escaped the way ParseString reads it back: a byte 0x07 becomes \x07.
  if (std::all_of(s.begin(), s.end(), plain)) return out.append(s).append("\"");
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c > 0x7e) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

LiteralResult ParseLiteral(std::string_view text) {
  if (text.empty()) return Fail("empty literal");
  // True and False are case-sensitive; "true" falls through to ParseLong and fails as not a
  // literal.
  if (text == "True") return {true, Variant::Boolean(true), {}};
  if (text == "False") return {true, Variant::Boolean(false), {}};
  if (text.front() == '"') return ParseString(text);
  return ParseLong(text);
}

std::string FormatValue(const Variant& value) {
  switch (value.Type()) {
    case VarType::Empty: return "Empty";
    case VarType::Missing: return "Missing";
    case VarType::Integer: return std::to_string(value.AsInteger());
    case VarType::Long: return std::to_string(value.AsLong());
    case VarType::Single: return ShortestFloat(value.AsSingle());
    case VarType::Boolean: return value.AsBoolean() ? "True" : "False";
    case VarType::String: return Quote(value.AsString());
  }
  // Reached for any VarType not listed above.
  return "?";
}

std::string FormatCall(std::string_view name, std::span<const Variant> args) {
  std::string text(name);
  text += '(';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) text += ", ";
    text += FormatValue(args[i]);
  }
  return text + ')';
}

std::string FormatTwips(float twips) {
  // A finite whole value below 1e15 prints as an integer, so 1440.0 gives 1440; the bound keeps
  // the cast within long long. Fractions, NaN and infinities take the shortest round-trip text.
  if (std::isfinite(twips) && twips == std::trunc(twips) && std::fabs(twips) < 1e15f)
    return std::to_string(static_cast<long long>(twips));
  return ShortestFloat(twips);
}

// A quote may start anywhere in a token, so a"b c"d is one token. The character after a backslash
// is copied untested, so \" does not end the string. A line of blanks gives no tokens and true.
bool Tokenize(std::string_view line, std::vector<std::string>& tokens, std::string& error) {
  tokens.clear();
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < line.size()) {
    if (blank(line[i])) {
      ++i;
      continue;
    }
    std::string token;
    while (i < line.size() && !blank(line[i])) {
      if (line[i] != '"') {
        token += line[i++];
        continue;
      }
      token += line[i++];
      for (;;) {
        if (i >= line.size()) {
          error = "unterminated string";
          return false;
        }
        const char c = line[i++];
        token += c;
        if (c == '"') break;
        if (c == '\\' && i < line.size()) token += line[i++];
      }
    }
    tokens.push_back(std::move(token));
  }
  return true;
}

}  // namespace automate
