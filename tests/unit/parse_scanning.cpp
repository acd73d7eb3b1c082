// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "control/Scanning.h"

namespace mirvo {
namespace {

// Lines of kText and where the unread tail starts.
constexpr std::string_view kText =
    "\n+OK a\r\n\r\nline\rwith CR\r\nline\nwith LF\r\n\n\r\n\r\r\n..\r\n.\r\ntail\r";
// Only CR LF ends a line. A lone CR or LF stays inside its line, and "\r\r\n" is one line. Dot
// lines come back as sent, so the scanner does no unstuffing.
const std::vector<std::string> kLines = {
    "\n+OK a\r\n", "\r\n", "line\rwith CR\r\n", "line\nwith LF\r\n", "\n\r\n", "\r\r\n",
    "..\r\n",      ".\r\n"};
// The last 5 bytes, "tail\r", contain no CR LF, so they are never returned and LineStart stops
// before them.
constexpr std::size_t kTailStart = kText.size() - 5;

// Takes every complete line now in buffer. The buffer may move in memory as it grows between
// calls, so each returned view is checked against this call's buffer. The check requires the view
// to end exactly at LineStart.
void Drain(LineScanner& scanner, std::string_view buffer, std::vector<std::string>& out) {
  while (auto line = scanner.Next(buffer)) {
    EXPECT_EQ(line->data() - buffer.data(),
              static_cast<std::ptrdiff_t>(scanner.LineStart() - line->size()));
    out.emplace_back(*line);
  }
}

// Feeding one byte at a time splits every CR LF across calls. The lines and final LineStart must
// still match a single whole-buffer scan.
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
  // Split 0 starts from an empty buffer, and split kText.size() does all the work in the first
  // Drain.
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
  // The trailing lone CR is held back until the next byte shows whether it starts CR LF.
  ASSERT_EQ(scanner.Next(buffer), "a\r\n");
  EXPECT_EQ(scanner.Next(buffer), std::nullopt);
  EXPECT_EQ(scanner.Next(buffer), std::nullopt);
  // Calling again on the same buffer returns nothing and leaves LineStart after "a\r\n".
  EXPECT_EQ(scanner.LineStart(), 3u);
  EXPECT_EQ(scanner.Next(buffer + "\n"), "b\r\n");
}

TEST(TextCompare, PrefixAndCase) {
  // StartsWith is case-sensitive, and an empty prefix always matches.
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
  // Bytes above ASCII that differ like upper and lower case letters do not fold either.
  EXPECT_FALSE(EqualsNoCase("\xC4", "\xE4"));

  // StartsWithNoCase folds case but still fails when the text is shorter than the prefix.
  EXPECT_TRUE(StartsWithNoCase("SUBJECT: x", "Subject"));
  EXPECT_FALSE(StartsWithNoCase("Sub", "Subject"));
}

TEST(DotUnstuff, RemovesLeadingDotOfEachLine) {
  struct Case {
    const char* name;
    std::string_view body;
    std::string_view expected;
  };
  // One dot is removed only at the very start or right after CR LF. A dot after a lone CR or LF is
  // kept, and "..\r\n" keeps one dot.
  const Case cases[] = {
      {"empty", "", ""},
      {"no dots", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"dot mid line", "a.b\r\nc.\r\n", "a.b\r\nc.\r\n"},
      {"first line", ".a\r\n", "a\r\n"},
      {"only a dot", ".", ""},
      {"later line", "a\r\n.b\r\n", "a\r\nb\r\n"},
      {"double dot keeps one", "x\r\n..\r\n", "x\r\n.\r\n"},
      {"only the first dot", "...a\r\n", "..a\r\n"},
      {"consecutive dot lines", ".\r\n.\r\n.", "\r\n\r\n"},
      {"after lone LF is not a line start", "a\n.b\r\n", "a\n.b\r\n"},
      {"after lone CR is not a line start", "a\r.b\r\n", "a\r.b\r\n"},
      {"dot at the very end", "a\r\n.", "a\r\n"},
      {"dots inside lines around a stuffed one", "a.b.\r\n.c.d\r\n..\r\n.", "a.b.\r\nc.d\r\n.\r\n"},
      {"CR LF split by the dot search", "\r\n.\r.\n.", "\r\n\r.\n."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DotUnstuff(c.body), c.expected);
    std::string inPlace(c.body);
    inPlace.resize(DotUnstuffInPlace(inPlace.data(), inPlace.size()));
    EXPECT_EQ(inPlace, c.expected) << "in place";
    // As reception finds them: each "." that begins a line.
    Stuffing stuffing;
    // The same line-start rule as DotUnstuff: offset 0, or preceded by CR LF, which position 1 can
    // never be.
    for (std::size_t i = 0; i < c.body.size(); ++i)
      if (c.body[i] == '.' && (i == 0 || (i >= 2 && c.body.substr(i - 2, 2) == "\r\n"))) stuffing.Add(i);
    // The 0 is where this text starts in the body the stuffing offsets refer to. All four forms
    // must give the same result.
    EXPECT_EQ(DotUnstuff(c.body, 0, stuffing), c.expected) << "at the dots found while arriving";
    std::string known(c.body);
    known.resize(DotUnstuffInPlace(known.data(), known.size(), 0, stuffing));
    EXPECT_EQ(known, c.expected) << "in place at the dots found while arriving";
  }
}

TEST(DotUnstuff, AtKnownDotsTakesOnlyThoseInsideThePart) {
  // A body of three lines, the last two stuffed; the part is the last two lines.
  const std::string_view body = "x\r\n.a\r\n..b";
  Stuffing stuffing;
  // 3 and 7 are the body offsets of the dots opening ".a" and "..b".
  stuffing.Add(3);
  stuffing.Add(7);
  // The part starts at body offset 3, so both recorded dots fall inside it and are removed.
  EXPECT_EQ(DotUnstuff(body.substr(3), 3, stuffing), "a\r\n.b");
  EXPECT_EQ(DotUnstuff(body.substr(0, 3), 0, stuffing), "x\r\n");
  // The dot at 3 lies before this part and is ignored. Only the dot at 7, the part's first byte,
  // goes.
  EXPECT_EQ(DotUnstuff(body.substr(7), 7, stuffing), ".b");
  std::string part(body.substr(3));
  part.resize(DotUnstuffInPlace(part.data(), part.size(), 3, stuffing));
  EXPECT_EQ(part, "a\r\n.b");
  // Moved to the front of the buffer it lies in, in the same pass.
  std::string whole(body);
  // Writes the unstuffed part from body offset 3 to the front of whole's storage and returns its
  // new length.
  whole.resize(DotUnstuffDown(whole.data(), std::string_view(whole).substr(3), 3, stuffing));
  EXPECT_EQ(whole, "a\r\n.b");

  // Past the number kept, the part is searched again, with the same result.
  std::string many;
  for (std::size_t i = 0; i <= Stuffing::MaxKept; ++i) many += "..\r\n";
  Stuffing overflowing;
  // MaxKept + 1 dot offsets, one per "..\r\n" line.
  for (std::size_t i = 0; i <= Stuffing::MaxKept; ++i) overflowing.Add(i * 4);
  // Adding past MaxKept sets more and keeps only MaxKept offsets. DotUnstuff must then search the
  // part itself, so it equals the plain search.
  EXPECT_TRUE(overflowing.more);
  EXPECT_EQ(overflowing.at.size(), Stuffing::MaxKept);
  EXPECT_EQ(DotUnstuff(many, 0, overflowing), DotUnstuff(many));
}

}  // namespace
}  // namespace mirvo
