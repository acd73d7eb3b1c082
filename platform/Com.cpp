// SPDX-License-Identifier: MIT
#include "platform/Com.h"

#include <cstdio>

namespace platform {

namespace {

// Pairs a result code with its symbolic name for DescribeResult's lookup.
struct NamedResult {
  HResult hr;
  const char* name;
};

// Searched linearly; each value appears once here, and a code not listed is described by its hex
// form alone.
constexpr NamedResult kNames[] = {
    {S_OK, "S_OK"},
    {S_FALSE, "S_FALSE"},
    {E_FAIL, "E_FAIL"},
    {E_INVALIDARG, "E_INVALIDARG"},
    {E_POINTER, "E_POINTER"},
    {E_NOINTERFACE, "E_NOINTERFACE"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
    {DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND"},
    {DISP_E_PARAMNOTFOUND, "DISP_E_PARAMNOTFOUND"},
    {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
    {DISP_E_UNKNOWNNAME, "DISP_E_UNKNOWNNAME"},
    {DISP_E_OVERFLOW, "DISP_E_OVERFLOW"},
    {DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT"},
    {DISP_E_PARAMNOTOPTIONAL, "DISP_E_PARAMNOTOPTIONAL"},
    {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
    {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
    {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
    {CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND"},
    {CO_E_ERRORINDLL, "CO_E_ERRORINDLL"},
    {SELFREG_E_CLASS, "SELFREG_E_CLASS"},
    {SELFREG_E_TYPELIB, "SELFREG_E_TYPELIB"},
};

// Accepts either letter case and returns -1 for anything else, so ReadHex rejects a brace, dash or
// stray character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at `text[pos]`; false on anything else.
bool ReadHex(std::string_view text, std::size_t pos, int digits, std::uint32_t& out) {
  // Does no bounds check, so the caller must keep pos + digits within text. Each digit shifts in
  // four bits from the right: "1F" gives 0x1, then 0x1F.
  out = 0;
  for (int i = 0; i < digits; ++i) {
    const int v = HexValue(text[pos + i]);
    if (v < 0) return false;
    out = out << 4 | static_cast<std::uint32_t>(v);
  }
  return true;
}

}  // namespace

std::string DescribeResult(HResult hr) {
  char code[16];
  // The cast to unsigned prints a failure code as eight hex digits rather than a negative number;
  // 16 bytes hold "0x", eight digits and the terminator.
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  for (const auto& n : kNames)
    if (n.hr == hr) return std::string(n.name) + " (" + code + ")";
  return code;
}

std::string Guid::ToString() const {
  // 38 characters of the registry form plus the terminator.
  char buf[39];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(data1), static_cast<unsigned>(data2),
                static_cast<unsigned>(data3), data4[0], data4[1], data4[2], data4[3], data4[4],
                data4[5], data4[6], data4[7]);
  return buf;
}

// The 38-character length check keeps every ReadHex below inside text.
std::optional<Guid> Guid::Parse(std::string_view text) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (text.size() != 38 || text.front() != '{' || text.back() != '}' || text[9] != '-' ||
      text[14] != '-' || text[19] != '-' || text[24] != '-')
    return std::nullopt;
  Guid g;
  std::uint32_t v = 0;
  if (!ReadHex(text, 1, 8, g.data1)) return std::nullopt;
  if (!ReadHex(text, 10, 4, v)) return std::nullopt;
  g.data2 = static_cast<std::uint16_t>(v);
  if (!ReadHex(text, 15, 4, v)) return std::nullopt;
  g.data3 = static_cast<std::uint16_t>(v);
  // data4 starts after the third dash, at 19: two bytes there, then six after the fourth dash, at
  // 24.
  constexpr std::size_t kPos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, kPos[i], 2, v)) return std::nullopt;
    g.data4[i] = static_cast<std::uint8_t>(v);
  }
  return g;
}

std::array<std::uint8_t, 16> Guid::Bytes() const {
  std::array<std::uint8_t, 16> b{};
  // Each field is written least significant byte first, so data1 0x12345678 gives 78 56 34 12;
  // data4 is copied in order.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) b[4 + i] = static_cast<std::uint8_t>(data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) b[6 + i] = static_cast<std::uint8_t>(data3 >> (8 * i));
  for (int i = 0; i < 8; ++i) b[8 + i] = data4[i];
  return b;
}

}  // namespace platform
