// SPDX-License-Identifier: MIT
#include "platform/HostName.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace platform {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// One part of an IPv4 address as the classic resolver reads it: decimal, octal after a leading
// 0, hexadecimal after 0x. Advances `at` past it.
std::optional<std::uint64_t> Ip4Part(std::string_view s, std::size_t& at) {
  int base = 10;
  if (at < s.size() && s[at] == '0') {
    base = 8;
    if (at + 1 < s.size() && (s[at + 1] == 'x' || s[at + 1] == 'X')) {
      base = 16;
      at += 2;
    }
  }
  const std::size_t start = at;
  std::uint64_t value = 0;
  while (at < s.size() && DigitValue(s[at]) < base) {
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(DigitValue(s[at]));
    if (value > 0xffffffffu) return std::nullopt;
    ++at;
  }
  if (at == start) return std::nullopt;
  return value;
}

// "a.b.c.d", "a.b.c" (c: 16 bits), "a.b" (b: 24 bits) or "a" (32 bits).
std::optional<std::uint32_t> ParseIp4(std::string_view s) {
  std::uint64_t parts[4] = {};
  std::size_t count = 0;
  std::size_t at = 0;
  while (true) {
    if (count == 4) return std::nullopt;
    const std::optional<std::uint64_t> part = Ip4Part(s, at);
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (at == s.size()) break;
    if (s[at] != '.') return std::nullopt;
    ++at;
  }
  std::uint64_t address = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 0xff) return std::nullopt;
    address |= parts[i] << (24 - 8 * i);
  }
  const unsigned lastBits = 32 - 8 * static_cast<unsigned>(count - 1);
  if (parts[count - 1] >> lastBits) return std::nullopt;
  return static_cast<std::uint32_t>(address | parts[count - 1]);
}

// Strict dotted decimal, as the tail of an IPv6 address must be.
bool ParseDottedQuad(std::string_view s, unsigned char out[4]) {
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= s.size() || s[at] != '.') return false;
      ++at;
    }
    const std::size_t start = at;
    unsigned value = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9' && at - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[at] - '0');
      ++at;
    }
    if (at == start || value > 255 || (at - start > 1 && s[start] == '0')) return false;
    out[i] = static_cast<unsigned char>(value);
  }
  return at == s.size();
}

// RFC 4291's text forms: eight groups of up to four hex digits, one "::" for a run of zero
// groups, the last 32 bits possibly in dotted decimal.
bool ParseIp6(std::string_view s, unsigned char out[16]) {
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  bool gap = false;
  unsigned char ip4[4];
  bool hasIp4 = false;
  std::size_t at = 0;
  if (s.substr(0, 2) == "::") {
    gap = true;
    at = 2;
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (at < s.size()) {
    std::size_t end = s.find(':', at);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view group = s.substr(at, end - at);
    std::vector<std::uint16_t>& groups = gap ? tail : head;
    if (group.find('.') != std::string_view::npos) {
      if (end != s.size() || !ParseDottedQuad(group, ip4)) return false;
      hasIp4 = true;
      at = end;
      break;
    }
    if (group.empty() || group.size() > 4) return false;
    std::uint16_t value = 0;
    for (const char c : group) {
      if (DigitValue(c) > 15) return false;
      value = static_cast<std::uint16_t>(value * 16 + DigitValue(c));
    }
    groups.push_back(value);
    if (end == s.size()) {
      at = end;
      break;
    }
    if (s.substr(end, 2) == "::") {
      if (gap) return false;
      gap = true;
      at = end + 2;
    } else {
      at = end + 1;
      if (at == s.size()) return false;  // a single final colon
    }
  }
  const std::size_t words = head.size() + tail.size() + (hasIp4 ? 2 : 0);
  if (gap ? words > 7 : words != 8) return false;
  std::fill(out, out + 16, static_cast<unsigned char>(0));
  std::size_t pos = 0;
  for (const std::uint16_t w : head) {
    out[pos++] = static_cast<unsigned char>(w >> 8);
    out[pos++] = static_cast<unsigned char>(w & 0xff);
  }
  pos = 16 - 2 * tail.size() - (hasIp4 ? 4 : 0);
  for (const std::uint16_t w : tail) {
    out[pos++] = static_cast<unsigned char>(w >> 8);
    out[pos++] = static_cast<unsigned char>(w & 0xff);
  }
  if (hasIp4) std::copy(ip4, ip4 + 4, out + 12);
  return true;
}

std::string Lower(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string_view WithoutFinalDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// The name a certificate must hold, as compared: ASCII form, lower case, no final dot.
std::string ReferenceName(std::string_view host, ToAsciiName toAscii) {
  const std::string_view name = WithoutFinalDot(host);
  std::string ascii = toAscii ? toAscii(name) : std::string();
  return Lower(ascii.empty() ? name : std::string_view(ascii));
}

// One DNS name of a certificate against the reference name. "*" stands for exactly one whole
// label, and only as the left-most of at least three: "*.example.org" is for a.example.org,
// not for a.b.example.org nor example.org; "f*.example.org" and "*.org" are for nothing.
bool DnsNameMatches(std::string_view presented, std::string_view reference) {
  const std::string name = Lower(WithoutFinalDot(presented));
  if (name.empty() || reference.empty()) return false;
  if (name.rfind("*.", 0) != 0) return name.find('*') == std::string::npos && name == reference;
  const std::string_view parent = std::string_view(name).substr(2);
  if (parent.find('*') != std::string_view::npos || parent.find('.') == std::string_view::npos ||
      parent.front() == '.') {
    return false;
  }
  const std::size_t dot = reference.find('.');
  return dot != std::string_view::npos && dot > 0 && reference.substr(dot + 1) == parent;
}

}  // namespace

std::string AddressBytes(std::string_view text) {
  std::string_view s = Trimmed(text);
  if (s.empty()) return {};
  if (s.find(':') != std::string_view::npos) {
    if (const std::size_t scope = s.rfind('%'); scope != std::string_view::npos) s = s.substr(0, scope);
    unsigned char bytes[16];
    if (!ParseIp6(s, bytes)) return {};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  const std::optional<std::uint32_t> ip4 = ParseIp4(s);
  if (!ip4) return {};
  const char bytes[4] = {static_cast<char>(*ip4 >> 24), static_cast<char>((*ip4 >> 16) & 0xff),
                         static_cast<char>((*ip4 >> 8) & 0xff), static_cast<char>(*ip4 & 0xff)};
  return std::string(bytes, sizeof bytes);
}

bool CertificateNamesMatchHost(const CertificateNames& names, std::string_view host,
                               ToAsciiName toAscii) {
  if (host.empty()) return false;
  if (const std::string address = AddressBytes(host); !address.empty()) {
    return std::find(names.ipAddresses.begin(), names.ipAddresses.end(), address) !=
           names.ipAddresses.end();
  }
  const std::string reference = ReferenceName(host, toAscii);
  const auto matches = [&](const std::string& presented) {
    return DnsNameMatches(presented, reference);
  };
  // A certificate that names its hosts in alternative names is for those alone.
  if (!names.ipAddresses.empty() || !names.dnsNames.empty()) {
    return std::any_of(names.dnsNames.begin(), names.dnsNames.end(), matches);
  }
  return std::any_of(names.commonNames.begin(), names.commonNames.end(), matches);
}

}  // namespace platform
