// SPDX-License-Identifier: MIT
// The host-name rules on the names taken out of a certificate, as both the Linux and the
// Windows build judge them.
#include <gtest/gtest.h>

#include "platform/HostName.h"

namespace {

using platform::AddressBytes;
using platform::CertificateNames;
using platform::CertificateNamesMatchHost;

// Builds a string from raw byte values, one char per int, so expected addresses can hold zero
// bytes, which a string literal would end at.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (const int b : bytes) s += static_cast<char>(b);
  return s;
}

// Expected bytes follow the classic dotted rules: with fewer than four parts the last part fills
// all remaining bytes, so "10.1.258" gives 10, 1, then 258 = 0x0102 as 1, 2, and the lone number
// 2130706433 = 0x7F000001 gives 127.0.0.1. A 0x prefix reads a part as hexadecimal and a leading 0
// as octal, which is why "08" is refused.
TEST(HostName, AddressesReadAsASocketReadsThem) {
  struct Case {
    const char* name;
    const char* text;
    std::string bytes;  // empty: not an address
  };
  // Sixteen bytes, the last one 1; three differently written cases expect this same value.
  const std::string loopback6 = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const Case cases[] = {
      {"dotted quad", "127.0.0.1", Bytes({127, 0, 0, 1})},
      {"short form", "127.1", Bytes({127, 0, 0, 1})},
      {"three parts", "10.1.258", Bytes({10, 1, 1, 2})},
      {"one number", "2130706433", Bytes({127, 0, 0, 1})},
      {"hexadecimal part", "0x7f.0.0.1", Bytes({127, 0, 0, 1})},
      {"octal part", "0177.0.0.01", Bytes({127, 0, 0, 1})},
      {"white space around", " 127.0.0.1 ", Bytes({127, 0, 0, 1})},
      {"part over 255", "127.0.0.256", ""},
      {"five parts", "1.2.3.4.5", ""},
      {"empty part", "127..0.1", ""},
      {"final dot", "127.0.0.1.", ""},
      {"not octal", "08.0.0.1", ""},
      {"a name", "localhost", ""},
      {"a name of digits and letters", "1.2.3.com", ""},
      {"IPv6 loopback", "::1", loopback6},
      {"IPv6 written out", "0:0:0:0:0:0:0:1", loopback6},
      {"IPv6 with a scope", "::1%lo", loopback6},
      {"IPv6 upper case", "FE80::A", Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa})},
      {"IPv6 gap at the end", "1::", Bytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"IPv4 inside IPv6", "::ffff:1.2.3.4", Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4})},
      {"the unspecified address", "::", std::string(16, '\0')},
      {"two gaps", "1::2::3", ""},
      {"nine groups", "1:2:3:4:5:6:7:8:9", ""},
      {"seven groups without a gap", "1:2:3:4:5:6:7", ""},
      {"a group of five digits", "12345::1", ""},
      {"a single final colon", "1:2:3:4:5:6:7:", ""},
      {"a single leading colon", ":1:2:3:4:5:6:7", ""},
      {"IPv4 not at the end", "::1.2.3.4:1", ""},
      {"short IPv4 inside IPv6", "::ffff:127.1", ""},
      {"empty scope", "::1%", loopback6},
      {"IPv4 inside IPv6 with a leading zero", "::ffff:01.2.3.4", ""},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    // The trace names the failing case, since one loop runs every row of the table.
    SCOPED_TRACE(c.name);
    // An empty expected string means the text must be refused, so AddressBytes is expected to
    // return an empty string for anything that is not an address.
    EXPECT_EQ(AddressBytes(c.text), c.bytes);
  }
}

// Judging by the cases, the three lists of CertificateNames hold DNS alternative names, IP entries
// as raw bytes, and common names. Common names count only when both alternative lists are empty,
// addresses are compared only with IP entries and by bytes, and a wildcard stands for exactly one
// whole, non-empty, left-most label that is not directly above a top-level domain.
TEST(HostName, MatchedAsRfc6125Says) {
  const CertificateNames sanDns{{"mail.example.org"}, {}, {"other.example"}};
  const CertificateNames cnOnly{{}, {}, {"mail.example.org"}};
  const CertificateNames sanIp{{}, {Bytes({127, 0, 0, 1})}, {"mail.example.org"}};
  const CertificateNames wildcard{{"*.example.org"}, {}, {}};
  const CertificateNames twoCommonNames{{}, {}, {"first.example", "mail.example.org"}};
  struct Case {
    const char* name;
    // The inline CertificateNames in the table are temporaries bound to this reference during
    // brace initialization of the array, which extends their lifetime to that of the array.
    const CertificateNames& names;
    const char* host;
    bool matches;
  };
  // "127.1" matches because the host is turned into bytes first. The IPv4-mapped form fails
  // because its 16 bytes differ from the 4 stored ones.
  const Case cases[] = {
      {"alternative DNS name", sanDns, "mail.example.org", true},
      {"the common name beside one", sanDns, "other.example", false},
      {"common name when no alternative names", cnOnly, "mail.example.org", true},
      {"any of several common names", twoCommonNames, "mail.example.org", true},
      {"common name beside an IP entry", sanIp, "mail.example.org", false},
      {"address against an IP entry", sanIp, "127.0.0.1", true},
      {"the same address in short form", sanIp, "127.1", true},
      {"address against a DNS name of the same text", CertificateNames{{"127.0.0.1"}, {}, {}},
       "127.0.0.1", false},
      {"IPv4-mapped IPv6 address against an IPv4 entry", sanIp, "::ffff:127.0.0.1", false},
      {"wildcard for one label", wildcard, "a.example.org", true},
      {"wildcard not for two", wildcard, "a.b.example.org", false},
      {"wildcard not for the bare domain", wildcard, "example.org", false},
      {"wildcard, empty left label", wildcard, ".example.org", false},
      {"partial wildcard", CertificateNames{{"f*.example.org"}, {}, {}}, "foo.example.org", false},
      {"wildcard over a top-level domain", CertificateNames{{"*.org"}, {}, {}}, "example.org", false},
      {"wildcard not left-most", CertificateNames{{"mail.*.org"}, {}, {}}, "mail.x.org", false},
      {"letter case", CertificateNames{{"Mail.Example.ORG"}, {}, {}}, "MAIL.example.org", true},
      {"one final dot on each side", CertificateNames{{"mail.example.org."}, {}, {}},
       "mail.example.org.", true},
      {"two final dots", sanDns, "mail.example.org..", false},
      {"empty host", cnOnly, "", false},
      {"empty names match nothing", CertificateNames{{""}, {}, {}}, ".", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Letter case is ignored, and a single final dot on both sides still matches.
    EXPECT_EQ(CertificateNamesMatchHost(c.names, c.host), c.matches);
  }
}

// A third argument converts a host name to its ASCII form before comparison. Here the lambda knows
// one spelling only and returns an empty string for every other input.
TEST(HostName, InternationalNamesComparedInAsciiForm) {
  const CertificateNames names{{"xn--bcher-kva.example"}, {}, {}};
  const auto ace = [](std::string_view name) -> std::string {
    return name == "b\xFC" "cher.example" ? "xn--bcher-kva.example" : "";
  };
  EXPECT_TRUE(CertificateNamesMatchHost(names, "b\xFC" "cher.example", ace));
  // The lambda knows only the spelling without the dot, so this match needs the final dot to be
  // set aside before the name is converted.
  EXPECT_TRUE(CertificateNamesMatchHost(names, "b\xFC" "cher.example.", ace));
  // Without a converter the raw non-ASCII bytes are compared as they stand, and they do not equal
  // the xn-- form.
  EXPECT_FALSE(CertificateNamesMatchHost(names, "b\xFC" "cher.example"));
}

}  // namespace
