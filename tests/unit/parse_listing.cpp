// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "control/Listing.h"

namespace mirvo {
namespace {

// The expected pair shared by the STAT and LIST tables: `first` is compared with the count in one
// and with the message number in the other.
struct Numbers {
  int first;
  long size;
};

// Going by the cases, the line must start with "+OK" in exactly that case, followed by blanks
// (spaces or tabs), a count from 0 to 32767 and a size from 0 to 2147483647. Both are plain
// decimal digits, where leading zeros are allowed and signs or hex are not. Words after the size
// are ignored, and a CR LF ending is accepted, but a lone LF counts as part of the size word,
// which makes the line invalid.
TEST(ParseStatLine, Table) {
  struct Case {
    const char* name;
    std::string_view line;
    std::optional<Numbers> expected;
  };
  const Case cases[] = {
      {"with trailing words", "+OK 2 320 octets", Numbers{2, 320}},
      {"zeros", "+OK 0 0", Numbers{0, 0}},
      {"with CR LF", "+OK 5 1024\r\n", Numbers{5, 1024}},
      {"blanks around numbers", "+OK  2   320  ", Numbers{2, 320}},
      {"tabs", "+OK\t3\t\t99\r\n", Numbers{3, 99}},
      {"leading zeros", "+OK 007 0000000000000000042", Numbers{7, 42}},
      {"largest values", "+OK 32767 2147483647", Numbers{32767, 2147483647}},
      {"error reply", "-ERR x", std::nullopt},
      {"size missing", "+OK 2", std::nullopt},
      {"size missing before CR LF", "+OK 2\r\n", std::nullopt},
      {"nothing after status", "+OK", std::nullopt},
      {"empty", "", std::nullopt},
      {"count too large", "+OK 32768 1", std::nullopt},
      {"size too large", "+OK 1 2147483648", std::nullopt},
      {"size far too large", "+OK 1 99999999999999999999999", std::nullopt},
      {"plus sign", "+OK +5 1", std::nullopt},
      {"minus sign", "+OK 1 -1", std::nullopt},
      {"hex", "+OK 0x10 1", std::nullopt},
      {"trailing letter", "+OK 12a 1", std::nullopt},
      {"status word longer", "+OKAY 1 2", std::nullopt},
      {"status word lower case", "+ok 1 2", std::nullopt},
      {"lone LF is part of the word", "+OK 1 2\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ParseStatLine(c.line);
    // An ASSERT, so the expected value is read only when both it and the result are present.
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
      EXPECT_EQ(result->count, c.expected->first);
      EXPECT_EQ(result->size, c.expected->size);
    }
  }
}

// The same number rules as STAT, without the status word; blanks may come before the number. The
// "." terminator line is rejected because it is not a number.
TEST(ParseListLine, Table) {
  struct Case {
    const char* name;
    std::string_view line;
    std::optional<Numbers> expected;
  };
  const Case cases[] = {
      {"plain", "1 120", Numbers{1, 120}},
      {"with CR LF", "10 2048\r\n", Numbers{10, 2048}},
      {"trailing words", "1 120 extra words", Numbers{1, 120}},
      {"blanks around", " \t3  45 \r\n", Numbers{3, 45}},
      {"largest values", "32767 2147483647", Numbers{32767, 2147483647}},
      {"leading zeros", "0001 010", Numbers{1, 10}},
      {"number only", "1", std::nullopt},
      {"letters", "a b", std::nullopt},
      {"empty", "", std::nullopt},
      {"only CR LF", "\r\n", std::nullopt},
      {"number too large", "32768 1", std::nullopt},
      {"size too large", "1 2147483648", std::nullopt},
      {"signed size", "1 +120", std::nullopt},
      {"terminator line", ".\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ParseListLine(c.line);
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
      EXPECT_EQ(result->number, c.expected->first);
      EXPECT_EQ(result->size, c.expected->size);
    }
  }
}

// The expected message number and unique-id of a UIDL line.
struct Uid {
  int number;
  std::string_view uid;
};

// Going by the cases, the unique-id is 1 to 70 characters from '!' to '~'. Control characters, a
// CR, DEL and eight-bit bytes are all rejected. Exactly one word may follow the number, so
// trailing words fail here, unlike in LIST lines.
TEST(ParseUidLine, Table) {
  // 70 is the longest accepted unique-id and 71 the shortest rejected one, so both sides of the
  // limit are tested.
  const std::string longest(70, 'u');
  const std::string tooLong(71, 'u');
  struct Case {
    const char* name;
    // A std::string rather than a view, because some lines are built at run time from the strings
    // above.
    std::string line;
    std::optional<Uid> expected;
  };
  const Case cases[] = {
      {"as RFC 1939 shows it", "1 whqtswO00WBw418f9t5JxYwZ", Uid{1, "whqtswO00WBw418f9t5JxYwZ"}},
      {"Dovecot's form with CR LF", "10 00000001689d2a31\r\n", Uid{10, "00000001689d2a31"}},
      {"blanks around", " \t3  abc \t\r\n", Uid{3, "abc"}},
      {"every printable character", "2 !~\"#:.<>", Uid{2, "!~\"#:.<>"}},
      {"one character", "1 x", Uid{1, "x"}},
      {"seventy characters", "1 " + longest, Uid{1, longest}},
      {"largest number", "32767 a", Uid{32767, "a"}},
      {"leading zeros", "007 a", Uid{7, "a"}},
      {"seventy-one characters", "1 " + tooLong, std::nullopt},
      {"no unique-id", "1", std::nullopt},
      {"no unique-id before CR LF", "1 \r\n", std::nullopt},
      {"two words after the number", "1 abc def", std::nullopt},
      {"control character inside", "1 ab\x01c", std::nullopt},
      {"eight-bit byte inside", "1 r\xC3\xA9sum\xC3\xA9", std::nullopt},
      {"lone CR inside", "1 ab\rc", std::nullopt},
      {"DEL inside", "1 ab\x7F", std::nullopt},
      {"number not a number", "x abc", std::nullopt},
      {"signed number", "+1 abc", std::nullopt},
      {"number too large", "32768 abc", std::nullopt},
      {"empty", "", std::nullopt},
      {"terminator line", ".\r\n", std::nullopt},
      {"status line", "+OK 1 abc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ParseUidLine(c.line);
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
      EXPECT_EQ(result->number, c.expected->number);
      EXPECT_EQ(result->uid, c.expected->uid);
    }
  }
}

// The single-message UIDL reply: "+OK" in exactly that case, then a number and one unique-id.
// Trailing words are rejected, and a listing line without the status word fails.
TEST(ParseUidStatusLine, Table) {
  struct Case {
    const char* name;
    std::string_view line;
    std::optional<Uid> expected;
  };
  const Case cases[] = {
      {"as RFC 1939 shows it", "+OK 2 QhdPYR:00WBw1Ph7x7\r\n", Uid{2, "QhdPYR:00WBw1Ph7x7"}},
      {"blanks", "+OK\t 2  u \r\n", Uid{2, "u"}},
      {"error reply", "-ERR no such message, only 2 messages in maildrop\r\n", std::nullopt},
      {"status only", "+OK\r\n", std::nullopt},
      {"no unique-id", "+OK 2\r\n", std::nullopt},
      {"trailing words", "+OK 2 u more\r\n", std::nullopt},
      {"status word longer", "+OKAY 2 u", std::nullopt},
      {"status word lower case", "+ok 2 u", std::nullopt},
      {"listing line without status", "2 u", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = ParseUidStatusLine(c.line);
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
      EXPECT_EQ(result->number, c.expected->number);
      EXPECT_EQ(result->uid, c.expected->uid);
    }
  }
}

}  // namespace
}  // namespace mirvo
