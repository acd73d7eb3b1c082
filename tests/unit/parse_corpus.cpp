// SPDX-License-Identifier: MIT
// The mail corpus (tests/data/mail): every message retrieved through the control gives the
// events of its .expected file however the reply is cut into arrivals, and the parser
// accounts for every byte of every message body.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "control/Message.h"
#include "tests/unit/ControlHarness.h"

namespace mirvo::testing {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct CorpusMessage {
  std::string name;
  std::string eml;       // the file as stored
  std::string expected;  // the .expected file's text
};

// The messages ORDER lists, in mailbox order; the big message exists only in the Dovecot
// fixture and is checked there.
std::vector<CorpusMessage> Corpus() {
  const std::string dir = MIRVO_TEST_CORPUS;
  const std::string generated = MIRVO_TEST_GENERATED_CORPUS;
  std::vector<CorpusMessage> out;
  for (const std::string& line : SplitLines(ReadFile(dir + "/ORDER"))) {
    const std::string suffix = " (generated)";
    std::string base;
    std::string from = dir;
    if (line.ends_with(suffix)) {
      base = line.substr(0, line.size() - suffix.size());
      from = generated;
      if (base == "big") continue;
    } else {
      base = line.substr(0, line.rfind('.'));
    }
    out.push_back({base, ReadFile(from + "/" + base + ".eml"), ReadFile(from + "/" + base + ".expected")});
  }
  return out;
}

// The message as a server holds it on the wire: every LF not preceded by CR becomes CR LF, and
// a message that does not end in CR LF gets one, as Dovecot does.
std::string WireText(std::string_view file) {
  std::string out;
  out.reserve(file.size() + file.size() / 16 + 2);
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] == '\n' && (i == 0 || file[i - 1] != '\r')) out += '\r';
    out += file[i];
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

// The whole RETR reply: status line, the text with a "." doubled at every line start, the end.
std::string RetrReply(const std::string& text) {
  std::string out = "+OK " + std::to_string(text.size()) + " octets\r\n";
  out.reserve(text.size() + text.size() / 32 + 32);
  bool lineStart = true;
  for (const char c : text) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out + ".\r\n";
}

// Long event lines are reported where they first differ, not whole.
void ExpectSameEvents(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  ASSERT_EQ(got.size(), want.size()) << "events: " << got.size() << " expected: " << want.size();
  for (std::size_t k = 0; k < got.size(); ++k) {
    if (got[k] == want[k]) continue;
    const auto diff = std::mismatch(got[k].begin(), got[k].end(), want[k].begin(), want[k].end());
    const std::size_t at = static_cast<std::size_t>(diff.first - got[k].begin());
    const std::size_t from = at > 60 ? at - 60 : 0;
    ADD_FAILURE() << "event " << k << " differs at byte " << at << ": got ..."
                  << got[k].substr(from, 160) << "... expected ..." << want[k].substr(from, 160)
                  << "...";
    return;
  }
}

TEST_F(ControlTest, CorpusMessagesGiveTheirExpectedEventsInAnyArrivals) {
  const std::vector<CorpusMessage> corpus = Corpus();
  ASSERT_GE(corpus.size(), 70u);
  LogIn();
  std::uint32_t seed = 12345;
  auto next = [&seed](std::uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return 1 + (seed >> 8) % bound;
  };
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const CorpusMessage& m = corpus[i];
    const std::string reply = RetrReply(WireText(m.eml));
    const std::vector<std::string> want = SplitLines(m.expected);
    // Whole; then arrivals of random sizes, small ones while the reply is small.
    const std::uint32_t largest = reply.size() <= 65536 ? 61 : 65521;
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(m.name + (whole ? " whole" : " in random arrivals"));
      control->Command(RETR, static_cast<std::int16_t>(i + 1));
      t.Clear();
      for (std::size_t at = 0; at < reply.size();) {
        const std::size_t n = whole ? reply.size() : std::min<std::size_t>(next(largest), reply.size() - at);
        socket().Arrive(std::string_view(reply).substr(at, n));
        at += n;
      }
      std::vector<std::string> got;
      for (auto& line : t.lines)
        if (!line.starts_with("ReceiveMeter(")) got.push_back(std::move(line));
      t.Clear();
      ExpectSameEvents(got, want);
      ASSERT_EQ(PopState.ConnState, Ready);
    }
  }
}

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

enum class Kind { Text, Open, Close };

Kind DelimiterKind(std::string_view line, std::string_view boundary) {
  if (!line.starts_with("--") || !line.substr(2).starts_with(boundary)) return Kind::Text;
  std::string_view rest = line.substr(2 + boundary.size());
  const bool close = rest.starts_with("--");
  if (close) rest.remove_prefix(2);
  if (!std::all_of(rest.begin(), rest.end(), IsBlank)) return Kind::Text;
  return close ? Kind::Close : Kind::Open;
}

// The lines of `text` without their CR LF; a last line without CR LF counts too.
std::vector<std::string_view> LinesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find("\r\n", pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

bool IsFieldOrContinuation(std::string_view line, bool afterField) {
  if (afterField && !line.empty() && IsBlank(line.front())) return true;
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return c > ' ' && c <= '~'; });
}

// Checks that the text between two part texts, `gap`, is what lies between parts: for the
// first part any preamble lines, then one delimiter line, then header lines and at most one
// empty line ending them. `content` must be unfolded from a Content-Type field in that header.
void ExpectGapBeforePart(std::string_view gap, std::string_view boundary, bool first,
                         const std::string& content) {
  std::vector<std::string_view> lines = LinesOf(gap);
  ASSERT_TRUE(gap.empty() || gap.ends_with("\r\n")) << "a part text starts inside a line";
  std::size_t k = 0;
  if (first)
    while (k < lines.size() && DelimiterKind(lines[k], boundary) == Kind::Text) ++k;
  ASSERT_LT(k, lines.size()) << "no delimiter line before a part";
  ASSERT_EQ(DelimiterKind(lines[k], boundary), Kind::Open) << lines[k];
  std::string header;
  bool afterField = false;
  for (++k; k < lines.size(); ++k) {
    if (lines[k].empty()) {
      ASSERT_EQ(k + 1, lines.size()) << "text after a part's empty line is not in its text";
      break;
    }
    ASSERT_TRUE(IsFieldOrContinuation(lines[k], afterField)) << "not a header line: " << lines[k];
    afterField = true;
    if (!IsBlank(lines[k].front())) header += "\n";
    header += lines[k];
  }
  if (!content.empty()) {
    ASSERT_TRUE(content.ends_with("\r\n"));
    EXPECT_NE(header.find("\n" + content.substr(0, content.size() - 2)), std::string::npos)
        << "Content is not a field of the part's own header: " << content;
  }
}

TEST(Corpus, EveryByteOfEveryBodyIsAccountedFor) {
  for (const CorpusMessage& m : Corpus()) {
    SCOPED_TRACE(m.name);
    const std::string text = WireText(m.eml);
    const std::string_view view = text;
    const ParsedMessage parsed = ParseMessage(text);
    // The header block runs to the first empty line.
    std::size_t bodyStart = text.size();
    if (text.starts_with("\r\n")) {
      bodyStart = 2;
    } else if (const std::size_t blank = text.find("\r\n\r\n"); blank != std::string::npos) {
      bodyStart = blank + 4;
    }
    const std::string_view body = view.substr(bodyStart);
    for (const MessagePart& part : parsed.Parts) {
      ASSERT_GE(part.Message.data(), text.data() + bodyStart);
      ASSERT_LE(part.Message.data() + part.Message.size(), text.data() + text.size());
    }
    if (!parsed.IsMultipart) {
      // The whole body but the CR LF that ends it.
      ASSERT_EQ(parsed.Parts.size(), 1u);
      EXPECT_EQ(parsed.Parts[0].Message.data(), body.data());
      EXPECT_EQ(parsed.Parts[0].Message.size(), body.size() - (body.ends_with("\r\n") ? 2 : 0));
      continue;
    }
    const std::string& b = parsed.Boundary;
    const char* pos = body.data();
    for (std::size_t k = 0; k < parsed.Parts.size(); ++k) {
      SCOPED_TRACE("part " + std::to_string(k + 1));
      const MessagePart& part = parsed.Parts[k];
      ASSERT_GE(part.Message.data(), pos) << "parts overlap or are out of order";
      ExpectGapBeforePart(std::string_view(pos, static_cast<std::size_t>(part.Message.data() - pos)),
                          b, k == 0, part.Content);
      for (const std::string_view line : LinesOf(part.Message))
        ASSERT_EQ(DelimiterKind(line, b), Kind::Text) << "a part text holds a delimiter line";
      EXPECT_TRUE(part.Message.empty() || part.Message.ends_with("\r\n"));
      pos = part.Message.data() + part.Message.size();
    }
    if (parsed.Parts.empty()) {
      // All preamble up to a close delimiter, if any; the epilogue after it.
      for (const std::string_view line : LinesOf(body)) {
        ASSERT_NE(DelimiterKind(line, b), Kind::Open) << "a delimiter line gave no part";
        if (DelimiterKind(line, b) == Kind::Close) break;
      }
      continue;
    }
    // What follows the last part: nothing, or the close delimiter and the epilogue.
    const std::string_view rest(pos, static_cast<std::size_t>(text.data() + text.size() - pos));
    if (!rest.empty()) {
      EXPECT_EQ(DelimiterKind(LinesOf(rest).front(), b), Kind::Close);
    }
  }
}

}  // namespace
}  // namespace mirvo::testing
