#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "control/Scanning.h"

namespace mirvo {
namespace {

TEST(FindLine, FindsFirstCompleteLineContainingText) {
  struct Case {
    const char* name;
    std::string_view buffer;
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"text mid line", "x\r\n+OK hello there\r\n", "hello", "+OK hello there\r\n"},
      {"first of several matches", "k1\r\nk2\r\n", "k", "k1\r\n"},
      {"empty text matches first line", "a\r\nb\r\n", "", "a\r\n"},
      {"CR LF matches first line", "a\r\nb\r\n", "\r\n", "a\r\n"},
      {"empty line", "\r\nb\r\n", "", "\r\n"},
      {"dot CR LF: terminator", "x\r\n.\r\n", ".\r\n", ".\r\n"},
      {"dot CR LF: line ending in dot", "ab\r\nabc.\r\nz.\r\n", ".\r\n", "abc.\r\n"},
      {"text at the end of the line", "one\r\ntwo\r\n", "o\r\n", "two\r\n"},
      {"lone CR and LF are ordinary", "a\rb\nc\r\nd\r\n", "b\nc", "a\rb\nc\r\n"},
      {"CR CR LF", "x\r\na\r\r\n", "\r\r", "a\r\r\n"},
      {"incomplete tail never examined", "a\r\n+OK", "+OK", ""},
      {"incomplete tail, empty text", "+OK 1 2", "", ""},
      {"tail CR without LF", "a\r\nbc\r", "bc", ""},
      {"empty buffer", "", "", ""},
      {"CR LF not at the end never matches", "a\r\nb\r\n", "a\r\nb", ""},
      {"CR LF first never matches", "a\r\nb\r\n", "\r\nb", ""},
      {"no match", "a\r\nb\r\n", "c", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string_view found = FindLine(c.buffer, c.text);
    EXPECT_EQ(found, c.expected);
    if (!found.empty()) {
      EXPECT_GE(found.data(), c.buffer.data());
      EXPECT_LE(found.data() + found.size(), c.buffer.data() + c.buffer.size());
    }
  }
}

// Lines of kText and where the unread tail starts.
constexpr std::string_view kText =
    "\n+OK a\r\n\r\nline\rwith CR\r\nline\nwith LF\r\n\n\r\n\r\r\n..\r\n.\r\ntail\r";
const std::vector<std::string> kLines = {
    "\n+OK a\r\n", "\r\n", "line\rwith CR\r\n", "line\nwith LF\r\n", "\n\r\n", "\r\r\n",
    "..\r\n",      ".\r\n"};
constexpr std::size_t kTailStart = kText.size() - 5;

void Drain(LineScanner& scanner, std::string_view buffer, std::vector<std::string>& out) {
  while (auto line = scanner.Next(buffer)) {
    EXPECT_EQ(line->data() - buffer.data(),
              static_cast<std::ptrdiff_t>(scanner.LineStart() - line->size()));
    out.emplace_back(*line);
  }
}

TEST(LineScanner, ByteByByteAppends) {
  LineScanner scanner;
  std::string buffer;
  std::vector<std::string> lines;
  for (const char c : kText) {
    buffer += c;
    Drain(scanner, buffer, lines);
  }
  EXPECT_EQ(lines, kLines);
  EXPECT_EQ(scanner.LineStart(), kTailStart);
}

TEST(LineScanner, EveryTwoWaySplit) {
  for (std::size_t split = 0; split <= kText.size(); ++split) {
    SCOPED_TRACE(split);
    LineScanner scanner;
    std::string buffer(kText.substr(0, split));
    std::vector<std::string> lines;
    Drain(scanner, buffer, lines);
    buffer += kText.substr(split);
    Drain(scanner, buffer, lines);
    EXPECT_EQ(lines, kLines);
    EXPECT_EQ(scanner.LineStart(), kTailStart);
  }
}

TEST(LineScanner, RepeatedCallsWithoutGrowthYieldNothingNew) {
  LineScanner scanner;
  const std::string buffer = "a\r\nb\r";
  ASSERT_EQ(scanner.Next(buffer), "a\r\n");
  EXPECT_EQ(scanner.Next(buffer), std::nullopt);
  EXPECT_EQ(scanner.Next(buffer), std::nullopt);
  EXPECT_EQ(scanner.LineStart(), 3u);
  EXPECT_EQ(scanner.Next(buffer + "\n"), "b\r\n");
}

TEST(LineScanner, DiscardKeepsPositionsAfterFrontIsErased) {
  LineScanner scanner;
  std::string buffer;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kText.size(); i += 3) {
    buffer += kText.substr(i, 3);
    Drain(scanner, buffer, lines);
    const std::size_t consumed = scanner.LineStart();
    buffer.erase(0, consumed);
    scanner.Discard(consumed);
    EXPECT_EQ(scanner.LineStart(), 0u);
  }
  EXPECT_EQ(lines, kLines);
  EXPECT_EQ(buffer, "tail\r");
}

TEST(LineScanner, ResetStartsOver) {
  LineScanner scanner;
  ASSERT_EQ(scanner.Next("one\r\ntwo"), "one\r\n");
  scanner.Reset();
  EXPECT_EQ(scanner.LineStart(), 0u);
  EXPECT_EQ(scanner.Next("x\r\n"), "x\r\n");
}

TEST(TextCompare, PrefixAndCase) {
  EXPECT_TRUE(StartsWith("+OK 1", "+OK"));
  EXPECT_TRUE(StartsWith("+OK", ""));
  EXPECT_FALSE(StartsWith("+O", "+OK"));
  EXPECT_FALSE(StartsWith("+ok", "+OK"));

  EXPECT_TRUE(EqualsNoCase("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualsNoCase("", ""));
  EXPECT_FALSE(EqualsNoCase("abc", "abcd"));
  EXPECT_FALSE(EqualsNoCase("a-b", "a_b"));
  // Only ASCII letters fold: '@' and '`' sit next to 'A' and 'a' and are not letters.
  EXPECT_FALSE(EqualsNoCase("@", "`"));
  EXPECT_FALSE(EqualsNoCase("[", "{"));
  EXPECT_FALSE(EqualsNoCase("\xC4", "\xE4"));

  EXPECT_TRUE(StartsWithNoCase("SUBJECT: x", "Subject"));
  EXPECT_FALSE(StartsWithNoCase("Sub", "Subject"));
}

TEST(DotUnstuff, RemovesLeadingDotOfEachLine) {
  struct Case {
    const char* name;
    std::string_view body;
    std::string_view expected;
    bool needs;
  };
  const Case cases[] = {
      {"empty", "", "", false},
      {"no dots", "a\r\nb\r\n", "a\r\nb\r\n", false},
      {"dot mid line", "a.b\r\nc.\r\n", "a.b\r\nc.\r\n", false},
      {"first line", ".a\r\n", "a\r\n", true},
      {"only a dot", ".", "", true},
      {"later line", "a\r\n.b\r\n", "a\r\nb\r\n", true},
      {"double dot keeps one", "x\r\n..\r\n", "x\r\n.\r\n", true},
      {"only the first dot", "...a\r\n", "..a\r\n", true},
      {"consecutive dot lines", ".\r\n.\r\n.", "\r\n\r\n", true},
      {"after lone LF is not a line start", "a\n.b\r\n", "a\n.b\r\n", false},
      {"after lone CR is not a line start", "a\r.b\r\n", "a\r.b\r\n", false},
      {"dot at the very end", "a\r\n.", "a\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DotUnstuff(c.body), c.expected);
    EXPECT_EQ(NeedsUnstuffing(c.body), c.needs);
  }
}

}  // namespace
}  // namespace mirvo
