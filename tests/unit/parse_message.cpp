// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "control/Message.h"

namespace mirvo {
namespace {

// The lines joined, each ending in CR LF.
std::string Lines(std::initializer_list<std::string_view> lines) {
  // Every line gets CR LF, the last one too, so Lines({"a", "b"}) gives "a\r\nb\r\n" and an empty
  // list gives an empty string. Tests that need a final line without CR LF write the string out
  // directly.
  std::string text;
  for (const std::string_view line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

// Copies the three texts of a MessagePart into strings so that whole part lists compare with the
// defaulted ==. The expectations below show Content holding the part's whole Content-Type field
// line and FileName holding the whole field line a file name was found in, not the bare name.
struct Part {
  std::string message, content, fileName;
  bool operator==(const Part&) const = default;
};

// Found by gtest through argument-dependent lookup, so a failing comparison prints each Part's
// three fields quoted.
void PrintTo(const Part& p, std::ostream* os) {
  *os << "{Message " << testing::PrintToString(p.message) << ", Content "
      << testing::PrintToString(p.content) << ", FileName " << testing::PrintToString(p.fileName)
      << "}";
}

// The parts as values, after checking every part's text lies inside `message`.
std::vector<Part> PartsOf(const ParsedMessage& parsed, std::string_view message) {
  std::vector<Part> parts;
  for (const MessagePart& p : parsed.Parts) {
    // These pointer checks require Message to be a view into the message buffer. A copied string
    // would have an address outside it and fail here.
    EXPECT_GE(p.Message.data(), message.data());
    EXPECT_LE(p.Message.data() + p.Message.size(), message.data() + message.size());
    // Only Message is checked for position. Content and FileName are taken as they are.
    parts.push_back({std::string(p.Message), p.Content, p.FileName});
  }
  return parts;
}

// The Content-Type is folded onto a tab-indented line, so the boundary must be read from the
// continuation. The preamble before the first delimiter yields no part.
TEST(ParseMessage, MultipartExample) {
  const std::string message = Lines({
      "From: Alpha",
      "To: Beta",
      "Subject: Files",
      "Date: 6 Apr 1998 09:15:00 +0200",
      "MIME-Version: 1.0",
      "Content-Type: multipart/mixed;",
      "\tboundary=\"XYZ\"",
      "",
      "Preamble",
      "--XYZ",
      "Content-Type: text/plain",
      "",
      "Hello",
      "--XYZ",
      "Content-Type: text/plain; name=a.txt",
      "Content-Disposition: attachment; Filename=a.txt",
      "",
      "abc",
      "--XYZ--",
  });
  const ParsedMessage parsed = ParseMessage(message);
  EXPECT_EQ(parsed.Header.From, "Alpha");
  // There is no Sender field in this message, so Sender stays empty.
  EXPECT_EQ(parsed.Header.Sender, "");
  // Dest is filled from the To field.
  EXPECT_EQ(parsed.Header.Dest, "Beta");
  EXPECT_EQ(parsed.Header.Subject, "Files");
  EXPECT_EQ(parsed.Header.MailDate, "6 Apr 1998 09:15:00 +0200");
  EXPECT_TRUE(parsed.IsMultipart);
  EXPECT_EQ(parsed.Boundary, "XYZ");
  // Each part's Message runs from after its header block up to the next delimiter line and keeps
  // the CR LF of its last text line. The first part has no Content-Disposition, so its FileName is
  // empty. The second part's FileName is the Content-Disposition line even though Content-Type
  // also carries name=a.txt.
  const std::vector<Part> expected = {
      {"Hello\r\n", "Content-Type: text/plain\r\n", ""},
      {"abc\r\n", "Content-Type: text/plain; name=a.txt\r\n",
       "Content-Disposition: attachment; Filename=a.txt\r\n"},
  };
  EXPECT_EQ(PartsOf(parsed, message), expected);
}

// A message that is not multipart/mixed becomes one part. Its Content is the fixed text
// "Text/Plain", not the header's field, and the body "Hello\r\n" loses its final CR LF.
TEST(ParseMessage, PlainExample) {
  const std::string message = Lines({
      "From: Alpha",
      "To: Beta",
      "Subject: Hi",
      "Date: 6 Apr 1998 09:15:00 +0200",
      "Content-Type: text/plain",
      "",
      "Hello",
  });
  const ParsedMessage parsed = ParseMessage(message);
  EXPECT_EQ(parsed.Header.From, "Alpha");
  EXPECT_EQ(parsed.Header.Dest, "Beta");
  EXPECT_EQ(parsed.Header.Subject, "Hi");
  EXPECT_EQ(parsed.Header.MailDate, "6 Apr 1998 09:15:00 +0200");
  EXPECT_FALSE(parsed.IsMultipart);
  EXPECT_EQ(parsed.Boundary, "");
  EXPECT_EQ(PartsOf(parsed, message), (std::vector<Part>{{"Hello", "Text/Plain", ""}}));
}

TEST(ParseMessage, HeaderFields) {
  struct Case {
    const char* name;
    std::string message;
    // Written as aggregates in member order From, Sender, Dest, MailDate, Subject, as the "all
    // five" case shows. {} means every field is empty.
    MessageHeader expected;
  };
  // Field names match without regard to case but exactly: Reply-To, Resent-From, Subjects and
  // "Subject " are other fields. The first field of a name wins even when its value is empty.
  // Folding drops the CR LF but keeps the continuation's leading blanks, and only blanks right
  // after the colon are skipped. Only CR LF ends a line, and the header ends at the first empty
  // line or at the end of the message.
  const Case cases[] = {
      {"all five",
       Lines({"Sender: s", "From: f", "To: t", "Date: d", "Subject: j", "", "x"}),
       {"f", "s", "t", "d", "j"}},
      {"Reply-To before To", Lines({"Reply-To: a", "To: b", "", "x"}), {"", "", "b", "", ""}},
      {"Reply-To alone is not To", Lines({"Reply-To: a", "", "x"}), {}},
      {"Resent-From is not From", Lines({"Resent-From: r", "From: f", ""}), {"f", "", "", "", ""}},
      {"lower-case name", Lines({"subject: low", ""}), {"", "", "", "", "low"}},
      {"upper-case name", Lines({"SUBJECT: up", "FROM: me", ""}), {"me", "", "", "", "up"}},
      {"folded with tab",
       Lines({"Subject: Hello", "\tworld", "To: t", ""}),
       {"", "", "t", "", "Hello\tworld"}},
      {"folded twice with spaces",
       Lines({"Subject: a", " b", "  c", ""}),
       {"", "", "", "", "a b  c"}},
      {"folded right after the colon", Lines({"Subject:", " Hi", ""}), {"", "", "", "", "Hi"}},
      {"leading blanks skipped, trailing kept", Lines({"To: \t b ", ""}), {"", "", "b ", "", ""}},
      {"no blank after colon", Lines({"To:b", ""}), {"", "", "b", "", ""}},
      {"empty value", Lines({"Subject:", "Subject: second", ""}), {}},
      {"first field wins", Lines({"Subject: one", "Subject: two", ""}), {"", "", "", "", "one"}},
      {"blank before colon is another name", Lines({"Subject : x", ""}), {}},
      {"longer name", Lines({"Subjects: x", "Tone: y", ""}), {}},
      {"body field not taken",
       Lines({"To: t", "", "From: x", "Subject: y"}),
       {"", "", "t", "", ""}},
      {"empty first line means no header", Lines({"", "From: x"}), {}},
      {"no empty line: all lines are header", Lines({"From: a", "To: b"}), {"a", "", "b", "", ""}},
      {"last line without CR LF", "From: a\r\nSubject: s", {"a", "", "", "", "s"}},
      {"encoded words as they stand",
       Lines({"Subject: =?utf-8?Q?caf=C3=A9?=", ""}),
       {"", "", "", "", "=?utf-8?Q?caf=C3=A9?="}},
      {"lone LF is not a line end", Lines({"Subject: a\nTo: b", ""}), {"", "", "", "", "a\nTo: b"}},
      {"empty message", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the header is compared here. Bodies and parts are checked by the later tests.
    const MessageHeader h = ParseMessage(c.message).Header;
    EXPECT_EQ(h.From, c.expected.From);
    EXPECT_EQ(h.Sender, c.expected.Sender);
    EXPECT_EQ(h.Dest, c.expected.Dest);
    EXPECT_EQ(h.MailDate, c.expected.MailDate);
    EXPECT_EQ(h.Subject, c.expected.Subject);
  }
}

// HeaderValue searches one block of lines for a single field. It uses the same case-insensitive
// name match and unfolding as the message header, and returns an empty value both when the field
// is missing and when the block is empty.
TEST(HeaderValue, LooksUpOneField) {
  struct Case {
    const char* name;
    std::string block;
    std::string_view field;
    std::string_view expected;
  };
  // A line that starts with a blank continues the previous field, so " To: x" is never a To field.
  // The lookup also stops at the first empty line, so fields after it are not found.
  const Case cases[] = {
      {"found", Lines({"A: 1", "Content-Type: text/plain"}), "Content-Type", "text/plain"},
      {"any case", Lines({"content-TYPE: x"}), "Content-Type", "x"},
      {"folded", Lines({"X-Long: a;", "\tb;", " c", "Y: d"}), "X-Long", "a;\tb; c"},
      {"continuation of another field is not a field", Lines({"A: 1", " To: x"}), "To", ""},
      {"stops at the empty line", Lines({"A: 1", "", "B: 2"}), "B", ""},
      {"missing", Lines({"A: 1"}), "B", ""},
      {"empty block", "", "A", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeaderValue(c.block, c.field), c.expected);
  }
}

// Every case here must come out as one plain part. The cases include multipart types other than
// mixed, multipart/mixed without a boundary or with an empty one, a boundary on a non-multipart
// type, and a Content-Type that appears only in the body.
TEST(ParseMessage, PlainBody) {
  struct Case {
    const char* name;
    std::string message;
    std::string_view body;
  };
  // The body is everything after the first empty line, minus one final CR LF. For "S:
  // s\r\n\r\nA\r\n\r\n\r\n" the body is "A\r\n\r\n\r\n", and dropping the last CR LF leaves
  // "A\r\n\r\n". With no empty line every line is header and the body is empty.
  const Case cases[] = {
      {"one line", Lines({"Subject: s", "", "Hello"}), "Hello"},
      {"empty line inside body", Lines({"Subject: s", "", "A", "", "B"}), "A\r\n\r\nB"},
      {"trailing empty lines keep all but the last CR LF", Lines({"S: s", "", "A", "", ""}),
       "A\r\n\r\n"},
      {"body of one empty line", Lines({"S: s", "", ""}), ""},
      {"nothing after the empty line", Lines({"S: s", ""}), ""},
      {"no empty line", Lines({"S: s", "T: t"}), ""},
      {"no header", Lines({"", "Body"}), "Body"},
      {"body without final CR LF", "S: s\r\n\r\nabc", "abc"},
      {"empty message", "", ""},
      {"multipart/alternative",
       Lines({"Content-Type: multipart/alternative; boundary=B", "", "--B", "", "x", "--B--"}),
       "--B\r\n\r\nx\r\n--B--"},
      {"multipart/mixed without boundary",
       Lines({"Content-Type: multipart/mixed; charset=x", "", "--B", "x"}), "--B\r\nx"},
      {"empty boundary", Lines({"Content-Type: multipart/mixed; boundary=\"\"", "", "--", "x"}),
       "--\r\nx"},
      {"boundary on another type", Lines({"Content-Type: text/plain; boundary=B", "", "--B", "x"}),
       "--B\r\nx"},
      {"Content-Type only in the body",
       Lines({"S: s", "", "Content-Type: multipart/mixed; boundary=B", "--B", "x"}),
       "Content-Type: multipart/mixed; boundary=B\r\n--B\r\nx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedMessage parsed = ParseMessage(c.message);
    EXPECT_FALSE(parsed.IsMultipart);
    EXPECT_EQ(parsed.Boundary, "");
    // Content is always the fixed "Text/Plain" and FileName is empty, whatever header the plain
    // message carries.
    EXPECT_EQ(PartsOf(parsed, c.message),
              (std::vector<Part>{{std::string(c.body), "Text/Plain", ""}}));
  }
}

TEST(ParseMessage, Boundary) {
  struct Case {
    const char* name;
    std::vector<std::string_view> contentType;  // The field's lines.
    std::string_view boundary;
  };
  // Quoted values may hold ';', '=' and ':', and their backslash escapes are removed in the
  // result. Text inside another parameter's quotes never counts as a boundary parameter. Blanks,
  // tabs and folding around ';' and '=' are skipped, and the type and parameter names match
  // without regard to case. A longer name such as boundaryx or a type such as mixedx does not
  // match.
  const Case cases[] = {
      {"token", {"Content-Type: multipart/mixed; boundary=ABCDEF"}, "ABCDEF"},
      {"quoted, another parameter after",
       {"Content-Type: multipart/mixed; boundary=\"b\"; charset=x"},
       "b"},
      {"another parameter before, name in capitals",
       {"Content-Type: multipart/mixed; charset=x; BOUNDARY=\"b\""},
       "b"},
      {"type in mixed case", {"Content-type: Multipart/Mixed; boundary=q"}, "q"},
      {"blanks around ; and =", {"Content-Type: multipart/mixed ;\tboundary = \"q\" ; x=y"}, "q"},
      {"folded around ; and =",
       {"Content-Type: multipart/mixed", "\t; boundary", " = \"q r\""},
       "q r"},
      {"quoted with escapes",
       {"Content-Type: multipart/mixed; boundary=\"a\\\"b\\\\c\""},
       "a\"b\\c"},
      {"quoted ; inside", {"Content-Type: multipart/mixed; boundary=\"a;b=c\""}, "a;b=c"},
      {"look-alike inside a quoted parameter",
       {"Content-Type: multipart/mixed; x=\"; boundary=no\"; boundary=yes"},
       "yes"},
      {"escaped quote inside a quoted parameter",
       {"Content-Type: multipart/mixed; x=\"\\\"; boundary=no\"; boundary=yes"},
       "yes"},
      {"stray quoted text after a value",
       {"Content-Type: multipart/mixed; x=a \"\\\"; boundary=no\"; boundary=yes"},
       "yes"},
      {"longer parameter name first",
       {"Content-Type: multipart/mixed; boundaryx=1; boundary=z"},
       "z"},
      {"boundary with a colon", {"Content-Type: multipart/mixed; boundary=\"a:b\""}, "a:b"},
      {"no boundary", {"Content-Type: multipart/mixed"}, ""},
      {"other multipart type", {"Content-Type: multipart/related; boundary=b"}, ""},
      {"longer type", {"Content-Type: multipart/mixedx; boundary=b"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    for (const std::string_view line : c.contentType) message += std::string(line) + "\r\n";
    // When no boundary is expected, "none" still supplies delimiter lines, so the message is only
    // treated as multipart if the parser wrongly finds a boundary. When a boundary is expected,
    // the lines use exactly that boundary and yield one part.
    const std::string b(c.boundary.empty() ? "none" : c.boundary);
    message += Lines({"", "--" + b, "", "x", "--" + b + "--"});
    const ParsedMessage parsed = ParseMessage(message);
    EXPECT_EQ(parsed.Boundary, c.boundary);
    // A message counts as multipart exactly when a non-empty boundary was found.
    EXPECT_EQ(parsed.IsMultipart, !c.boundary.empty());
    if (parsed.IsMultipart) {
      // The one part has an empty line before "x", so it has no header fields and both Content and
      // FileName are empty.
      EXPECT_EQ(PartsOf(parsed, message), (std::vector<Part>{{"x\r\n", "", ""}}));
    }
  }
}

TEST(ParseMessage, Parts) {
  struct Case {
    const char* name;
    std::string body;  // After a header giving boundary XYZ.
    std::vector<Part> expected;
  };
  // A Content-Type line shared by the cases below. The expected Content repeats it with CR LF
  // added.
  const std::string type = "Content-Type: text/plain";
  // A delimiter is a whole line of "--XYZ", optionally followed by blanks or tabs. "--XYZ--"
  // closes the body, and nothing after it is a part. A part's header block is its leading
  // name:value lines, where the name is non-empty and has no blank. The block ends at an empty
  // line, which is dropped, or at the first other line, which starts the text. Without a close
  // delimiter the last part runs to the end of the message, keeping every trailing CR LF.
  const Case cases[] = {
      {"text keeps its empty lines and final CR LF",
       Lines({"--XYZ", "", "a", "", "b", "--XYZ--"}),
       {{"a\r\n\r\nb\r\n", "", ""}}},
      {"boundary text that is not a delimiter",
       Lines({"--XYZ", "", "see --XYZ here", "--XYZ more", "--XYZW", "--XYZ--x", "-- XYZ", " --XYZ",
              "--XYZ--"}),
       {{"see --XYZ here\r\n--XYZ more\r\n--XYZW\r\n--XYZ--x\r\n-- XYZ\r\n --XYZ\r\n", "", ""}}},
      {"delimiters with trailing blanks",
       Lines({"--XYZ \t", "", "a", "--XYZ  ", "", "b", "--XYZ-- \t", "--XYZ", "", "epilogue"}),
       {{"a\r\n", "", ""}, {"b\r\n", "", ""}}},
      {"preamble and epilogue are not parts",
       Lines({"pre", "", "--XYZ", "", "in", "--XYZ--", "--XYZ", "", "after"}),
       {{"in\r\n", "", ""}}},
      {"no delimiter gives no part", Lines({"just", "text"}), {}},
      {"empty part followed by an attachment",
       Lines({"--XYZ", "--XYZ", "Content-Type: application/octet-stream; name=f.bin",
              "Content-Disposition: attachment; filename=f.bin", "", "data", "--XYZ--"}),
       {{"", "", ""},
        {"data\r\n", "Content-Type: application/octet-stream; name=f.bin\r\n",
         "Content-Disposition: attachment; filename=f.bin\r\n"}}},
      {"part of header fields only", Lines({"--XYZ", type, "--XYZ--"}), {{"", type + "\r\n", ""}}},
      {"part ending at its empty line",
       Lines({"--XYZ", type, "", "--XYZ--"}),
       {{"", type + "\r\n", ""}}},
      {"missing close delimiter",
       Lines({"--XYZ", "", "a", "--XYZ", "", "last", ""}),
       {{"a\r\n", "", ""}, {"last\r\n\r\n", "", ""}}},
      {"part without header block",
       Lines({"--XYZ", "just text", "--XYZ--"}),
       {{"just text\r\n", "", ""}}},
      {"header ended by a line that is not a field",
       Lines({"--XYZ", type, "not a field", "Content-Disposition: attachment; filename=x",
              "--XYZ--"}),
       {{"not a field\r\nContent-Disposition: attachment; filename=x\r\n", type + "\r\n", ""}}},
      {"name with a blank is not a field",
       Lines({"--XYZ", "Content Type: x", "--XYZ--"}),
       {{"Content Type: x\r\n", "", ""}}},
      {"empty field name is not a field",
       Lines({"--XYZ", ": x", "--XYZ--"}),
       {{": x\r\n", "", ""}}},
      {"indented first line is text",
       Lines({"--XYZ", " indented", "--XYZ--"}),
       {{" indented\r\n", "", ""}}},
      {"fields in the text are not the part's",
       Lines({"--XYZ", "", "Content-Type: image/png; name=x.png", "--XYZ--"}),
       {{"Content-Type: image/png; name=x.png\r\n", "", ""}}},
      {"field name in any case, written as is",
       Lines({"--XYZ", "content-TYPE: Text/HTML", "", "h", "--XYZ--"}),
       {{"h\r\n", "content-TYPE: Text/HTML\r\n", ""}}},
      {"first Content-Type wins",
       Lines({"--XYZ", type, "Content-Type: text/html", "", "--XYZ--"}),
       {{"", type + "\r\n", ""}}},
      {"folded Content-Type",
       Lines({"--XYZ", "Content-Type: text/plain;", "\tname=\"a b.txt\"", "", "x", "--XYZ--"}),
       {{"x\r\n", "Content-Type: text/plain;\tname=\"a b.txt\"\r\n",
         "Content-Type: text/plain;\tname=\"a b.txt\"\r\n"}}},
      {"folded Content-Disposition",
       Lines({"--XYZ", "Content-Disposition: attachment;", " filename=\"a.txt\"", "X-Other: 1", "",
              "x", "--XYZ--"}),
       {{"x\r\n", "", "Content-Disposition: attachment; filename=\"a.txt\"\r\n"}}},
      {"a part never gets another part's line",
       Lines({"--XYZ", "Content-Type: a/b; name=1", "Content-Disposition: attachment; filename=1",
              "", "1", "--XYZ", "", "2", "--XYZ--"}),
       {{"1\r\n", "Content-Type: a/b; name=1\r\n",
         "Content-Disposition: attachment; filename=1\r\n"},
        {"2\r\n", "", ""}}},
      {"last part without final CR LF", "--XYZ\r\n\r\nabc", {{"abc", "", ""}}},
      {"close delimiter without final CR LF", "--XYZ\r\n\r\nabc\r\n--XYZ--", {{"abc\r\n", "", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each body follows a fixed header with boundary XYZ. IsMultipart must hold even when the body
    // has no delimiter and so gives no parts.
    const std::string message = Lines({"Content-Type: multipart/mixed; boundary=XYZ", ""}) + c.body;
    const ParsedMessage parsed = ParseMessage(message);
    EXPECT_TRUE(parsed.IsMultipart);
    EXPECT_EQ(PartsOf(parsed, message), c.expected);
  }
}

TEST(ParseMessage, DelimiterThatLooksLikeAField) {
  // With boundary "a:b", the line "--a:b" looks like a field named "--a". The second delimiter
  // must still end the first part rather than be taken into its header block.
  const std::string message = Lines({"Content-Type: multipart/mixed; boundary=\"a:b\"", "", "--a:b",
                                     "Content-Type: x/y", "--a:b", "", "t", "--a:b--"});
  EXPECT_EQ(PartsOf(ParseMessage(message), message),
            (std::vector<Part>{{"", "Content-Type: x/y\r\n", ""}, {"t\r\n", "", ""}}));
}

TEST(ParseMessage, FileName) {
  struct Case {
    const char* name;
    std::string_view type;         // Content-Type line, or empty.
    std::string_view disposition;  // Content-Disposition line, or empty.
    // Which of the two input lines the part's FileName must equal. FileName holds a whole field
    // line plus CR LF, never the bare name.
    enum { None, FromType, FromDisposition } from;
  };
  // A filename parameter on Content-Disposition wins over name on Content-Type. Parameter names
  // match without regard to case and may end in "*", "*N" or "*N*", but no other suffix. The
  // parameter must have "=". The first token of Content-Disposition is its type, never a
  // parameter, and a name inside another parameter's quoted value does not count.
  const Case cases[] = {
      {"filename", "Content-Type: a/b", "Content-Disposition: attachment; filename=a.txt",
       Case::FromDisposition},
      {"filename over name", "Content-Type: a/b; name=n",
       "Content-Disposition: attachment; filename=f", Case::FromDisposition},
      {"quoted filename", "", "Content-Disposition: inline; filename=\"a; b.txt\"",
       Case::FromDisposition},
      {"filename in capitals", "", "content-disposition: attachment; FILENAME=a",
       Case::FromDisposition},
      {"RFC 2231 filename*", "", "Content-Disposition: attachment; filename*=utf-8''a%20b.txt",
       Case::FromDisposition},
      {"RFC 2231 filename*0", "",
       "Content-Disposition: attachment; filename*0=\"a\"; filename*1=\"b\"",
       Case::FromDisposition},
      {"RFC 2231 filename*0*", "", "Content-Disposition: attachment; filename*0*=utf-8''a",
       Case::FromDisposition},
      {"filename after another parameter", "",
       "Content-Disposition: attachment; size=3; filename=a", Case::FromDisposition},
      {"disposition without filename falls back to name", "Content-Type: a/b; name=n",
       "Content-Disposition: attachment", Case::FromType},
      {"name", "Content-Type: a/b; charset=x; NAME=\"n\"", "", Case::FromType},
      {"RFC 2231 name*", "Content-Type: a/b; name*=us-ascii'en'n", "", Case::FromType},
      {"RFC 2231 name*12*", "Content-Type: a/b; name*12*=n", "", Case::FromType},
      {"neither", "Content-Type: a/b; charset=x", "Content-Disposition: inline", Case::None},
      {"filenames is another parameter", "", "Content-Disposition: attachment; filenames=a",
       Case::None},
      {"xfilename is another parameter", "", "Content-Disposition: attachment; xfilename=a",
       Case::None},
      {"filename*x is another parameter", "", "Content-Disposition: attachment; filename*x=a",
       Case::None},
      {"filename** is another parameter", "", "Content-Disposition: attachment; filename**=a",
       Case::None},
      {"filename without value", "", "Content-Disposition: attachment; filename", Case::None},
      {"name inside a quoted value", "Content-Type: a/b; charset=\"x; name=y\"", "", Case::None},
      {"filename as disposition type", "", "Content-Disposition: filename=a", Case::None},
      {"no fields", "", "", Case::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = Lines({"Content-Type: multipart/mixed; boundary=B", "", "--B"});
    if (!c.type.empty()) message += std::string(c.type) + "\r\n";
    if (!c.disposition.empty()) message += std::string(c.disposition) + "\r\n";
    message += Lines({"", "x", "--B--"});
    const ParsedMessage parsed = ParseMessage(message);
    ASSERT_EQ(parsed.Parts.size(), 1u);
    // Turns the case's source into the expected line. For the "filename over name" case this is
    // "Content-Disposition: attachment; filename=f\r\n".
    const std::string expected = c.from == Case::FromType ? std::string(c.type) + "\r\n"
                                 : c.from == Case::FromDisposition
                                     ? std::string(c.disposition) + "\r\n"
                                     : std::string();
    EXPECT_EQ(parsed.Parts[0].FileName, expected);
    // Content is the Content-Type line whenever one is given, whichever line supplies the file
    // name.
    EXPECT_EQ(parsed.Parts[0].Content,
              c.type.empty() ? std::string() : std::string(c.type) + "\r\n");
  }
}

TEST(ParseMessage, PartCountIsCapped) {
  std::string message = Lines({"Content-Type: multipart/mixed; boundary=B", ""});
  // Each part is "--B", an empty line and its number, so part i has Message "i\r\n".
  for (std::size_t i = 0; i < MAX_PARTS + 10; ++i) message += Lines({"--B", "", std::to_string(i)});
  message += Lines({"--B--"});
  const ParsedMessage parsed = ParseMessage(message);
  // Ten parts more than MAX_PARTS are sent. The front and back checks show the first MAX_PARTS are
  // kept, in order, and the rest are dropped.
  ASSERT_EQ(parsed.Parts.size(), MAX_PARTS);
  EXPECT_EQ(parsed.Parts.front().Message, "0\r\n");
  EXPECT_EQ(parsed.Parts.back().Message, std::to_string(MAX_PARTS - 1) + "\r\n");
}

// Several megabytes in many short lines, with a long header block, a long preamble and parts of
// thousands of lines each. A scan that went back over earlier lines for each line or part
// would not finish here; the part texts must be views into the message.
TEST(ParseMessage, LargeMessageInOnePass) {
  std::string message;
  // 20000 header fields come before Subject and Content-Type, so the header scan must step over
  // many fields.
  for (int i = 0; i < 20000; ++i) message += "X-Trace-" + std::to_string(i) + ": hop\r\n";
  // The boundary sits on a folded continuation line.
  message += Lines({"Subject: big", "Content-Type: multipart/mixed;", " boundary=\"=_big\"", ""});
  for (int i = 0; i < 50000; ++i) message += "preamble line\r\n";
  std::string partText;
  // Each text line contains "--=_big" in mid-line. This must not be taken for a delimiter because
  // it does not start the line.
  for (int i = 0; i < 5000; ++i) partText += "0123456789 --=_big 0123456789\r\n";
  constexpr int kParts = 40;
  for (int p = 0; p < kParts; ++p)
    message += Lines({"--=_big", "Content-Type: text/plain", ""}) + partText;
  message += Lines({"--=_big--"});
  // 6u << 20 is 6291456. The parts alone give 40 × 5000 × 31 = 6200000 bytes, and the header and
  // preamble lines add about a million more.
  ASSERT_GT(message.size(), 6u << 20);

  const ParsedMessage parsed = ParseMessage(message);
  EXPECT_EQ(parsed.Header.Subject, "big");
  EXPECT_EQ(parsed.Boundary, "=_big");
  ASSERT_EQ(parsed.Parts.size(), static_cast<std::size_t>(kParts));
  for (const MessagePart& part : parsed.Parts) {
    // Each part must equal partText exactly: the text stops right before the next delimiter line
    // and keeps its final CR LF.
    ASSERT_EQ(part.Message, partText);
    ASSERT_GE(part.Message.data(), message.data());
    ASSERT_LE(part.Message.data() + part.Message.size(), message.data() + message.size());
  }
}

}  // namespace
}  // namespace mirvo
