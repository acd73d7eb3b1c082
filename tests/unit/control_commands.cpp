// SPDX-License-Identifier: MIT
// UIDL, TOP, NOOP, RSET and CAPA: what goes on the wire and what the replies raise, fed
// whole, split at every byte and one byte at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/ControlHarness.h"

namespace mirvo::testing {
namespace {

// Ends every line with CR LF, the last one too, so {"+OK", "."} gives "+OK\r\n.\r\n", a complete
// multi-line reply; an empty list gives an empty string.
std::string Crlf(std::initializer_list<const char*> lines) {
  std::string s;
  for (const char* l : lines) s += std::string(l) + "\r\n";
  return s;
}

// A logged-in control that runs one command after another; every reply here ends its
// command, so the next starts clean.
class Commands : public ControlTest {
 protected:
  // Each test of this fixture starts after LogIn, so its commands go out at once instead of being
  // refused as they are before a login.
  void SetUp() override {
    ControlTest::SetUp();
    LogIn();
  }

  // Issues the command and feeds the arrivals; returns the transcript, with ReceiveMeter
  // lines left out unless `meter` is set.
  std::string Run(std::int16_t command, std::int16_t param,
                  const std::vector<std::string_view>& arrivals, bool meter = false) {
    // Cleared first so the transcript opens with the line this command sends, not with whatever an
    // earlier step left.
    t.Clear();
    control->Command(command, param);
    // Each view is a separate arrival, so the caller's split decides where the control's reads
    // end.
    for (const auto a : arrivals) socket().Arrive(a);
    std::string out;
    for (const auto& line : t.lines) {
      // rfind at position 0 is a prefix test. ReceiveMeter lines are dropped by default because
      // they report the running byte count at each arrival and so change with the split, while
      // every other event must not: for a 9-byte reply in pieces of 4 and 5 they would read 4 and
      // then 9.
      if (meter || line.rfind("ReceiveMeter(", 0) != 0) out += line + "\n";
    }
    // Cleared again so the next Run or ExpectTranscript starts from nothing.
    t.Clear();
    // These checks make every scenario leave the control idle (no command, no reply timer, no
    // buffered bytes, Ready), which is what lets the next one run straight after it; a reply that
    // failed to end its command fails here as well as in the transcript.
    EXPECT_EQ(PopState.CurCommand, CmdNone) << "the reply ends the command";
    EXPECT_FALSE(replyTimer().Enabled()) << "and the wait for it";
    EXPECT_EQ(PopState.RecvBuffer, "");
    EXPECT_EQ(PopState.ConnState, Ready);
    return out;
  }
};

// One command and its reply; topLines is set on the control before each run and only shows in a
// TOP line, and param goes to Command unchanged, as the negative cases show.
struct Scenario {
  const char* name;
  std::int16_t command;
  std::int16_t param;
  std::int32_t topLines;
  std::string reply;
  std::string transcript;  // the line sent, then the events
};

// Dovecot's answer to CAPA after a login.
const std::string DovecotCapa =
    Crlf({"+OK", "CAPA", "TOP", "UIDL", "RESP-CODES", "PIPELINING", "AUTH-RESP-CODE", "."});

// A header block ending in its empty line, so whatever follows is the body; its boundary XYZ is
// what the TOP cases cut at, and the RETR comparison below reuses it.
const std::string MultipartHeader =
    Crlf({"From: Alpha", "To: Beta", "Subject: Files", "Date: 6 Apr 1998 09:15:00 +0200",
          "Content-Type: multipart/mixed; boundary=\"XYZ\"", ""});

// Every reply here ends its command, either with the "." line or as a single status line. Some
// expected texts carry a rule: each malformed UIDL line raises Error with the raw line and its CR
// LF while the listing goes on; in the TOP 1 3 case the three body lines stop inside a part's
// header, so that part comes out with an empty body; and inside a multi-line reply a stuffed ".."
// gives "." while "-ERR is text" is content, not a status.
const Scenario Scenarios[] = {
    {"UIDL of every message", UIDL, 0, 0,
     Crlf({"+OK", "1 whqtswO00WBw418f9t5JxYwZ", "2 QhdPYR:00WBw1Ph7x7", "."}),
     "sent \"UIDL\\r\\n\"\nMessageUid(1, \"whqtswO00WBw418f9t5JxYwZ\")\n"
     "MessageUid(2, \"QhdPYR:00WBw1Ph7x7\")\n"},
    {"UIDL in the server's order", UIDL, 0, 0, Crlf({"+OK", "3 c", "1 a", "."}),
     "sent \"UIDL\\r\\n\"\nMessageUid(3, \"c\")\nMessageUid(1, \"a\")\n"},
    {"UIDL status ending in a full stop", UIDL, 0, 0,
     Crlf({"+OK unique-id listing follows.", "1 a", "."}),
     "sent \"UIDL\\r\\n\"\nMessageUid(1, \"a\")\n"},
    {"UIDL empty mailbox", UIDL, 0, 0, Crlf({"+OK", "."}), "sent \"UIDL\\r\\n\"\n"},
    {"UIDL malformed lines are reported and the rest goes on", UIDL, 0, 0,
     Crlf({"+OK", "1 a", "x b", "3", "4 d e", "5 r\xC3\xA9sum\xC3\xA9", "6 f"}) + ".\r\n",
     "sent \"UIDL\\r\\n\"\nMessageUid(1, \"a\")\nError(\"x b\\r\\n\")\nError(\"3\\r\\n\")\n"
     "Error(\"4 d e\\r\\n\")\nError(\"5 r\\xC3\\xA9sum\\xC3\\xA9\\r\\n\")\nMessageUid(6, \"f\")\n"},
    {"UIDL refused", UIDL, 0, 0, "-ERR not now\r\n",
     "sent \"UIDL\\r\\n\"\nError(\"-ERR not now\\r\\n\")\n"},
    {"UIDL of one message", UIDL, 2, 0, "+OK 2 QhdPYR:00WBw1Ph7x7\r\n",
     "sent \"UIDL 2\\r\\n\"\nMessageUid(2, \"QhdPYR:00WBw1Ph7x7\")\n"},
    {"UIDL of one message refused", UIDL, 99, 0, "-ERR There's no message 99.\r\n",
     "sent \"UIDL 99\\r\\n\"\nError(\"-ERR There's no message 99.\\r\\n\")\n"},
    {"UIDL of one message without its unique-id", UIDL, 2, 0, "+OK 2\r\n",
     "sent \"UIDL 2\\r\\n\"\nError(\"+OK 2\\r\\n\")\n"},
    {"UIDL of one message answered by a line that is no status", UIDL, 2, 0, "2 abc\r\n",
     "sent \"UIDL 2\\r\\n\"\nError(\"2 abc\\r\\n\")\n"},
    {"UIDL of a negative number goes out as given", UIDL, -1, 0, "-ERR Invalid\r\n",
     "sent \"UIDL -1\\r\\n\"\nError(\"-ERR Invalid\\r\\n\")\n"},

    {"TOP with no body lines of a multipart message", TOP, 1, 0, "+OK\r\n" + MultipartHeader + ".\r\n",
     "sent \"TOP 1 0\\r\\n\"\n"
     "MailMessageHeader(\"Alpha\", \"\", \"Beta\", \"6 Apr 1998 09:15:00 +0200\", \"Files\")\n"},
    {"TOP cut inside the first part", TOP, 1, 3,
     "+OK\r\n" + MultipartHeader + Crlf({"Preamble", "--XYZ", "Content-Type: text/plain", "."}),
     "sent \"TOP 1 3\\r\\n\"\n"
     "MailMessageHeader(\"Alpha\", \"\", \"Beta\", \"6 Apr 1998 09:15:00 +0200\", \"Files\")\n"
     "MailMessageBody(\"Content-Type: text/plain\\r\\n\", \"\", \"\", 1)\n"},
    {"TOP holding the first part whole", TOP, 1, 6,
     "+OK\r\n" + MultipartHeader +
         Crlf({"Preamble", "--XYZ", "Content-Type: text/plain", "", "Hello", "--XYZ", "."}),
     "sent \"TOP 1 6\\r\\n\"\n"
     "MailMessageHeader(\"Alpha\", \"\", \"Beta\", \"6 Apr 1998 09:15:00 +0200\", \"Files\")\n"
     "MailMessageBody(\"Content-Type: text/plain\\r\\n\", \"Hello\\r\\n\", \"\", 1)\n"
     "MailMessageBody(\"\", \"\", \"\", 2)\n"},
    {"TOP of a plain message with dot-stuffed lines", TOP, 7, 2,
     Crlf({"+OK", "Subject: dots", "", "..", "-ERR is text", "."}),
     "sent \"TOP 7 2\\r\\n\"\nMailMessageHeader(\"\", \"\", \"\", \"\", \"dots\")\n"
     "MailMessageBody(\"Text/Plain\", \".\\r\\n-ERR is text\", \"\", 1)\n"},
    {"TOP with a negative line count goes out as given", TOP, 1, -1, "-ERR Invalid size: -1\r\n",
     "sent \"TOP 1 -1\\r\\n\"\nError(\"-ERR Invalid size: -1\\r\\n\")\n"},
    {"TOP refused", TOP, 9, 10, "-ERR There's no message 9.\r\n",
     "sent \"TOP 9 10\\r\\n\"\nError(\"-ERR There's no message 9.\\r\\n\")\n"},

    {"NOOP", NOOP, 0, 0, "+OK\r\n", "sent \"NOOP\\r\\n\"\nPopMessage(\"+OK\\r\\n\", 0, 0)\n"},
    {"NOOP ignores Param", NOOP, 5, 0, "+OK fine\r\n",
     "sent \"NOOP\\r\\n\"\nPopMessage(\"+OK fine\\r\\n\", 0, 0)\n"},
    {"NOOP refused", NOOP, 0, 0, "-ERR not now\r\n",
     "sent \"NOOP\\r\\n\"\nError(\"-ERR not now\\r\\n\")\n"},
    {"NOOP answered by a line that is no status", NOOP, 0, 0, "hello\r\n",
     "sent \"NOOP\\r\\n\"\nError(\"hello\\r\\n\")\n"},
    {"RSET", RSET, 0, 0, "+OK maildrop has 2 messages (320 octets)\r\n",
     "sent \"RSET\\r\\n\"\nPopMessage(\"+OK maildrop has 2 messages (320 octets)\\r\\n\", 0, 0)\n"},
    {"RSET refused", RSET, 0, 0, "-ERR no\r\n", "sent \"RSET\\r\\n\"\nError(\"-ERR no\\r\\n\")\n"},

    {"CAPA as Dovecot answers it", CAPA, 0, 0, DovecotCapa,
     "sent \"CAPA\\r\\n\"\nPopMessage(\"CAPA\\r\\n\", 0, 0)\nPopMessage(\"TOP\\r\\n\", 0, 0)\n"
     "PopMessage(\"UIDL\\r\\n\", 0, 0)\nPopMessage(\"RESP-CODES\\r\\n\", 0, 0)\n"
     "PopMessage(\"PIPELINING\\r\\n\", 0, 0)\nPopMessage(\"AUTH-RESP-CODE\\r\\n\", 0, 0)\n"},
    {"CAPA lines with arguments and a dot-stuffed one", CAPA, 0, 0,
     Crlf({"+OK Capability list follows", "SASL PLAIN LOGIN", "EXPIRE 60", "..X-DOT", "."}),
     "sent \"CAPA\\r\\n\"\nPopMessage(\"SASL PLAIN LOGIN\\r\\n\", 0, 0)\n"
     "PopMessage(\"EXPIRE 60\\r\\n\", 0, 0)\nPopMessage(\".X-DOT\\r\\n\", 0, 0)\n"},
    {"CAPA empty", CAPA, 0, 0, Crlf({"+OK", "."}), "sent \"CAPA\\r\\n\"\n"},
    {"CAPA unknown to the server", CAPA, 0, 0, "-ERR Unknown command: CAPA\r\n",
     "sent \"CAPA\\r\\n\"\nError(\"-ERR Unknown command: CAPA\\r\\n\")\n"},
};

// Each scenario runs whole, then split in two at every inner byte, then one byte per arrival, and
// all must give the same transcript; a 5-byte reply such as "+OK\r\n" runs once whole, at splits 1
// to 4, and as five arrivals.
TEST_F(Commands, RepliesWholeAndSplitAtEveryByte) {
  for (const Scenario& s : Scenarios) {
    SCOPED_TRACE(s.name);
    // The line count stays on the control between runs, so it is set anew for each scenario.
    control->TopLines(s.topLines);
    EXPECT_EQ(Run(s.command, s.param, {s.reply}), s.transcript);
    const std::string_view reply = s.reply;
    for (std::size_t k = 1; k < reply.size(); ++k) {
      SCOPED_TRACE("split at " + std::to_string(k));
      // ASSERT ends the test at the first split that differs, and the trace names that split.
      ASSERT_EQ(Run(s.command, s.param, {reply.substr(0, k), reply.substr(k)}), s.transcript);
    }
    std::vector<std::string_view> bytes;
    // Each one-byte view points into s.reply, which outlives every run.
    for (std::size_t k = 0; k < reply.size(); ++k) bytes.push_back(reply.substr(k, 1));
    EXPECT_EQ(Run(s.command, s.param, bytes), s.transcript) << "one byte at a time";
  }
}

// TOP brings part of a message the way RETR brings all of it: the same events for the same
// text, the byte count included.
TEST_F(Commands, TopRaisesWhatRetrRaisesForTheSameText) {
  // A header-only multipart reply, a multipart one with an attachment, a plain one with a stuffed
  // dot line, a header without its empty line, and a refusal; each is fed to RETR and then TOP in
  // the same two halves.
  const std::string replies[] = {
      "+OK\r\n" + MultipartHeader + ".\r\n",
      "+OK\r\n" + MultipartHeader +
          Crlf({"Preamble", "--XYZ", "Content-Type: text/plain", "", "Hello", "--XYZ",
                "Content-Disposition: attachment; Filename=a.txt", "", "abc", "--XYZ--", "."}),
      Crlf({"+OK", "From: a", "Subject: s", "", "line", "..dot", "."}),
      Crlf({"+OK", "Subject: headers only", "."}),
      "-ERR no such message\r\n",
  };
  for (const std::string& reply : replies) {
    SCOPED_TRACE(reply);
    // For a 100-byte reply the halves are 50 and 50 bytes, and the meter lines checked below must
    // read 50 and then 100.
    const std::size_t half = reply.size() / 2;
    const std::vector<std::string_view> arrivals = {std::string_view(reply).substr(0, half),
                                                    std::string_view(reply).substr(half)};
    // meter is set so ReceiveMeter lines are compared too; the byte count after RETR is kept to
    // check that TOP counts the same.
    const std::string retr = Run(RETR, 4, arrivals, true);
    const std::int32_t retrCount = PopState.ReceivedCount;
    const std::string top = Run(TOP, 4, arrivals, true);
    EXPECT_EQ(PopState.ReceivedCount, retrCount);
    // Each transcript must open with its own command line; with no TopLines call in this test, TOP
    // goes out with 0.
    ASSERT_EQ(retr.rfind("sent \"RETR 4\\r\\n\"\n", 0), 0u);
    ASSERT_EQ(top.rfind("sent \"TOP 4 0\\r\\n\"\n", 0), 0u);
    // From the first newline on the two transcripts must match, so only the command line may
    // differ.
    EXPECT_EQ(top.substr(top.find('\n')), retr.substr(retr.find('\n')));
    EXPECT_NE(top.find("ReceiveMeter(" + std::to_string(half) + ")\nReceiveMeter(" +
                       std::to_string(reply.size()) + ")\n"),
              std::string::npos)
        << top;
  }
}

// TopLines is read when the command goes out: the first TOP carries 3, the value set while it
// waits does not change it, and the next TOP carries 25.
TEST_F(Commands, TopSendsTheLinesOfTheMoment) {
  control->TopLines(3);
  control->Command(TOP, 2);
  control->TopLines(25);
  // The 9-byte refusal gives ReceiveMeter(9) and ends the first TOP, so the second one can be
  // sent.
  socket().Arrive("-ERR no\r\n");
  control->Command(TOP, 2);
  ExpectTranscript(
      "changed TopLines\nsent \"TOP 2 3\\r\\n\"\nchanged TopLines\nReceiveMeter(9)\n"
      "Error(\"-ERR no\\r\\n\")\n"
      "sent \"TOP 2 25\\r\\n\"\n");
}

// Results are raised while the command is still in progress, and handlers get copies.
TEST_F(Commands, HandlersSeeTheCommandInProgressAndChangeNothing) {
  // The handler counts the result events, overwrites each argument with 9 and tries to start a
  // NOOP from inside the event; the later events still show the server's values, and each nested
  // NOOP is refused with "Not Connect" right after its event, since the command it interrupts is
  // still running.
  int calls = 0;
  site.onEvent = [&](const std::string& name, std::span<platform::Variant> args) {
    if (name != "MessageUid" && name != "PopMessage") return;
    ++calls;
    for (auto& a : args) (void)a.Assign(platform::Variant::Integer(9));
    control->Command(NOOP);
  };
  control->Command(UIDL);
  socket().Arrive(Crlf({"+OK", "1 a", "2 b", "."}));
  control->Command(CAPA);
  socket().Arrive(Crlf({"+OK", "TOP", "UIDL", "."}));
  site.onEvent = nullptr;
  // Two MessageUid events from UIDL and two PopMessage events from CAPA; the "+OK" status lines
  // and the "." lines raise none.
  EXPECT_EQ(calls, 4);
  ExpectTranscript(
      "sent \"UIDL\\r\\n\"\nMessageUid(1, \"a\")\nError(\"Not Connect\")\n"
      "MessageUid(2, \"b\")\nError(\"Not Connect\")\n"
      "sent \"CAPA\\r\\n\"\nPopMessage(\"TOP\\r\\n\", 0, 0)\nError(\"Not Connect\")\n"
      "PopMessage(\"UIDL\\r\\n\", 0, 0)\nError(\"Not Connect\")\n");
  // With the handler gone NOOP is sent, so the refused nested calls left nothing behind.
  control->Command(NOOP);
  ExpectTranscript("sent \"NOOP\\r\\n\"\n");
}

// Uses the base fixture, so it starts logged out. Each of the five codes is refused with the same
// "Not Connect" error before the login, when nothing is sent, and again while NOOP waits for its
// reply.
TEST_F(ControlTest, NewCommandsAreRefusedLikeTheOthers) {
  const std::int16_t codes[] = {UIDL, TOP, NOOP, RSET, CAPA};
  std::string refused;
  for (const std::int16_t code : codes) {
    control->Command(code, 1);
    refused += "Error(\"Not Connect\")\n";
  }
  ExpectTranscript(refused);  // before the login: nothing sent
  LogIn();
  control->Command(NOOP);
  for (const std::int16_t code : codes) control->Command(code, 1);
  // The refused commands leave the pending NOOP as the current command.
  EXPECT_EQ(PopState.CurCommand, NOOP);
  ExpectTranscript("sent \"NOOP\\r\\n\"\n" + refused);  // while a reply is awaited
  socket().Arrive("+OK\r\n");
  ExpectTranscript("PopMessage(\"+OK\\r\\n\", 0, 0)\n");
  // 10, 11, -1 and 32767, the largest int16_t, are each refused as not recognized while the
  // control is idle, and leave no command pending.
  for (const std::int16_t code : {10, 11, -1, 32767}) {
    SCOPED_TRACE(code);
    control->Command(code);
    ExpectTranscript("Error(\"Command not recognized\")\n");
    EXPECT_EQ(PopState.CurCommand, CmdNone);
  }
}

}  // namespace
}  // namespace mirvo::testing
