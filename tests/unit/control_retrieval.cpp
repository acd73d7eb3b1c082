// SPDX-License-Identifier: MIT
// RetrieveMessages (pipelined RETRs after CAPA, one at a time without PIPELINING) and the
// CommandComplete event that ends every command.
#include <gtest/gtest.h>

#include "tests/unit/ControlHarness.h"

namespace mirvo::testing {
namespace {

// The PIPELINING line is written in lower case here, yet the cases using this reply expect all
// RETRs in one send, so capability names are matched without regard to case.
constexpr const char* CapaPipelining = "+OK\r\nUSER\r\npipelining\r\nUIDL\r\n.\r\n";
// With no PIPELINING line in the reply, the batch falls back to sending one RETR at a time.
constexpr const char* CapaPlain = "+OK\r\nUSER\r\nUIDL\r\n.\r\n";
// A refused CAPA leads to the same one-at-a-time fallback as a reply without PIPELINING.
constexpr const char* CapaRefused = "-ERR unknown command\r\n";

// No Content-Type header here, so Events1 expects the body reported as "Text/Plain" with the text
// "first".
constexpr const char* Msg1 = "+OK 30 octets\r\nSubject: one\r\n\r\nfirst\r\n.\r\n";
// A multipart message with boundary b; Events2 expects the single part's own header line and its
// "x\r\n" content as the body.
constexpr const char* Msg2 =
    "+OK\r\nSubject: two\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--\r\n.\r\n";
// The body line "..dot" is dot-stuffed, and Events3 expects it reported as ".dot" with the leading
// dot removed.
constexpr const char* Msg3 = "+OK\r\nSubject: three\r\n\r\n..dot\r\n.\r\n";
constexpr const char* NoSuch = "-ERR no such message\r\n";

// A reply's last ReceiveMeter: its own size, as for a Command with RETR.
std::string Meter(std::string_view reply) {
  // When a whole reply arrives in one piece, its last meter is its full length; for NoSuch, "-ERR
  // no such message\r\n" is 22 bytes, giving "ReceiveMeter(22)".
  return "ReceiveMeter(" + std::to_string(reply.size()) + ")\n";
}

const std::string Events1 = Meter(Msg1) +
    "MailMessageHeader(\"\", \"\", \"\", \"\", \"one\")\n"
    "MailMessageBody(\"Text/Plain\", \"first\", \"\", 1)\n";
const std::string Events2 = Meter(Msg2) +
    "MailMessageHeader(\"\", \"\", \"\", \"\", \"two\")\n"
    "MailMessageBody(\"Content-Type: text/plain\\r\\n\", \"x\\r\\n\", \"\", 1)\n";
const std::string Events3 = Meter(Msg3) +
    "MailMessageHeader(\"\", \"\", \"\", \"\", \"three\")\n"
    "MailMessageBody(\"Text/Plain\", \".dot\", \"\", 1)\n";
// A -ERR reply to a RETR still raises its meter first, then an Error carrying the whole status
// line including CRLF.
const std::string ErrorNoSuch = Meter(NoSuch) + "Error(\"-ERR no such message\\r\\n\")\n";

std::string Sent(std::string_view lines) { return "sent " + Quote(lines) + "\n"; }

class RetrievalTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // Every expected transcript in this suite ends with a CommandComplete line, which depends on
    // this flag being set before any command runs.
    site.recordCommandComplete = true;
  }

  // The transcript with each message's ReceiveMeter lines checked to grow and then shown as
  // their last, and a fresh one started. A message's meters follow each other with nothing but
  // sends between them, and its result events follow them, so a meter followed by another is
  // one of the same message's.
  std::string Events() {
    std::string out;
    const auto count = [](const std::string& line) {
      // std::stoll reads the digits after the prefix and stops at the closing parenthesis.
      return std::stoll(line.substr(std::string_view("ReceiveMeter(").size()));
    };
    for (std::size_t i = 0; i < t.lines.size(); ++i) {
      const std::string& line = t.lines[i];
      if (line.starts_with("ReceiveMeter(")) {
        std::size_t next = i + 1;
        while (next < t.lines.size() && t.lines[next].starts_with("sent ")) ++next;
        // An earlier meter is dropped only when another meter follows. For example,
        // "ReceiveMeter(5)", "sent ...", "ReceiveMeter(40)" keeps the send and only the 40.
        if (next < t.lines.size() && t.lines[next].starts_with("ReceiveMeter(")) {
          EXPECT_LT(count(line), count(t.lines[next])) << "a message's counts grow";
          continue;
        }
      }
      out += line + "\n";
    }
    // Clearing here means each call reports only the events raised since the previous call.
    t.Clear();
    return out;
  }

  // Logs in, calls RetrieveMessages(1, 3), answers CAPA, feeds `replies` split at `split`
  // (none when 0) and leaves; the events from the call on.
  std::string RunBatch(const std::string& capa, std::string_view replies, std::size_t split) {
    LogIn();
    control->RetrieveMessages(1, 3);
    socket().Arrive(capa);
    // A split of 0 delivers all replies in one arrival; any other value k delivers the first k
    // bytes, then the rest.
    if (split == 0) {
      socket().Arrive(replies);
    } else {
      socket().Arrive(replies.substr(0, split));
      socket().Arrive(replies.substr(split));
    }
    std::string out = Events();
    // Closing and clearing lets the next run's LogIn start on a fresh connection, with nothing
    // left over in the transcript.
    control->CloseConnection();
    t.Clear();
    return out;
  }
};

TEST_F(RetrievalTest, BatchesWholeAndSplitAtEveryByte) {
  struct Case {
    const char* name;
    std::string capa;
    std::string replies;
    std::string events;
  };
  // CAPA goes out alone; once its reply is complete, all three RETRs leave together in a single
  // send.
  const std::string pipelined = Sent("CAPA\r\n") + Sent("RETR 1\r\nRETR 2\r\nRETR 3\r\n");
  // In CommandComplete the first number is RETR's code and the second is the outcome: 0 when every
  // message came back +OK, 1 when any reply was -ERR.
  const Case cases[] = {
      {"pipelined, in message order", CapaPipelining, std::string(Msg1) + Msg2 + Msg3,
       pipelined + Events1 + Events2 + Events3 + "CommandComplete(1, 0)\n"},
      {"a -ERR in the middle is an Error and the batch goes on", CapaPipelining,
       std::string(Msg1) + NoSuch + Msg3,
       pipelined + Events1 + ErrorNoSuch + Events3 + "CommandComplete(1, 1)\n"},
      {"every message refused", CapaPipelining, std::string(NoSuch) + NoSuch + NoSuch,
       pipelined + ErrorNoSuch + ErrorNoSuch + ErrorNoSuch + "CommandComplete(1, 1)\n"},
      // Each RETR goes out when the reply before it is complete, before its events.
      {"no PIPELINING in CAPA: one at a time", CapaPlain, std::string(Msg1) + Msg2 + Msg3,
       Sent("CAPA\r\n") + Sent("RETR 1\r\n") + Sent("RETR 2\r\n") + Events1 +
           Sent("RETR 3\r\n") + Events2 + Events3 + "CommandComplete(1, 0)\n"},
      {"CAPA refused: one at a time", CapaRefused, std::string(Msg1) + NoSuch + Msg3,
       Sent("CAPA\r\n") + Sent("RETR 1\r\n") + Sent("RETR 2\r\n") + Events1 +
           Sent("RETR 3\r\n") + ErrorNoSuch + Events3 + "CommandComplete(1, 1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unsplit run comes first. Then every split point from 1 to size-1 is tried, and ASSERT
    // stops at the first split that fails, so one mismatch does not flood the output.
    EXPECT_EQ(RunBatch(c.capa, c.replies, 0), c.events);
    for (std::size_t k = 1; k < c.replies.size(); ++k) {
      SCOPED_TRACE("split at " + std::to_string(k));
      ASSERT_EQ(RunBatch(c.capa, c.replies, k), c.events);
    }
  }
}

TEST_F(RetrievalTest, EachMessageCountsItsOwnBytesFromWhatTheHandlerStores) {
  // As with a Command with RETR: a value stored into BytesReceived is where the message's
  // next bytes add on; the next message starts from nothing.
  LogIn();
  site.onEvent = [&](const std::string& name, std::span<platform::Variant> args) {
    // Each meter's handler stores 1000 into the meter's argument, which becomes the base that the
    // same message's later bytes add on to.
    if (name == "ReceiveMeter") (void)args[0].Assign(platform::Variant::Long(1000));
  };
  control->RetrieveMessages(1, 3);
  socket().Arrive(CapaPipelining);
  const std::string msg2 = Msg2;
  // The first five bytes of Msg2 are exactly its "+OK\r\n" status line. That meter reads 5, not
  // 1000 plus anything, because the new message starts from zero.
  socket().Arrive(std::string(Msg1) + msg2.substr(0, 5));
  socket().Arrive(msg2.substr(5) + Msg3);
  std::string meters;
  for (const auto& line : t.lines)
    if (line.starts_with("ReceiveMeter(")) meters += line + "\n";
  // Msg1 arrives whole, so the stored 1000 never applies to it. Msg2's second arrival adds its
  // remaining size-5 bytes onto 1000. Msg3 starts from nothing again.
  EXPECT_EQ(meters, Meter(Msg1) + "ReceiveMeter(5)\n" +
                        "ReceiveMeter(" + std::to_string(1000 + msg2.size() - 5) + ")\n" +
                        Meter(Msg3));
  // The values stored by the handler leave PopState.ReceivedCount at 0.
  EXPECT_EQ(PopState.ReceivedCount, 0);
}

TEST_F(RetrievalTest, BigMessagesBeforeAnIncompleteStatusLine) {
  // What earlier messages of the same arrival took up does not count toward the length of
  // the next status line.
  std::string big = "+OK\r\nSubject: big\r\n\r\n";
  while (big.size() < 70 * 1024) big += "a line of text in a big message\r\n";
  big += ".\r\n";
  LogIn();
  control->RetrieveMessages(1, 3);
  socket().Arrive(CapaPipelining);
  // One arrival carries Msg1, the big message and "+O"; together with the next arrival, the last
  // piece makes up exactly Msg3.
  socket().Arrive(std::string(Msg1) + big + "+O");
  socket().Arrive("K\r\nSubject: three\r\n\r\n..dot\r\n.\r\n");
  const std::string events = Events();
  EXPECT_EQ(events.find("Error("), std::string::npos) << events;
  // Msg3's meters, 2 and then its full size, collapse in Events() to the last one, so Events3 must
  // appear unchanged.
  EXPECT_NE(events.find(Events3), std::string::npos) << events;
  EXPECT_NE(events.find("CommandComplete(1, 0)"), std::string::npos) << events;
}

TEST_F(RetrievalTest, CapaRepliesSplitAtEveryByte) {
  const std::string capa = CapaPipelining;
  for (std::size_t k = 1; k < capa.size(); ++k) {
    SCOPED_TRACE("split at " + std::to_string(k));
    LogIn();
    // Starting at message 2 shows that the RETR numbers come from the requested range.
    control->RetrieveMessages(2, 3);
    socket().Arrive(capa.substr(0, k));
    // However the CAPA reply is cut, no RETR goes out until its final ".\r\n" line has arrived.
    EXPECT_EQ(Events(), Sent("CAPA\r\n")) << "no RETR before the whole CAPA reply";
    socket().Arrive(capa.substr(k));
    socket().Arrive(std::string(Msg2) + Msg3);
    EXPECT_EQ(Events(), Sent("RETR 2\r\nRETR 3\r\n") + Events2 + Events3 +
                            "CommandComplete(1, 0)\n");
    control->CloseConnection();
    t.Clear();
  }
}

TEST_F(RetrievalTest, WindowIsBoundedByCommandsAndBytes) {
  struct Case {
    const char* name;
    std::int32_t first;
    std::int32_t window;  // RETRs in the first send
  };
  const Case cases[] = {
      {"short numbers: 128 commands", 1, 128},
      // "RETR 1000000000\r\n" is 17 bytes: 120 of them fit in 2048.
      {"long numbers: 2048 bytes", 1000000000, 120},
  };
  // Builds the RETR lines for from through to, with both ends included.
  auto retrs = [](std::int64_t from, std::int64_t to) {
    std::string lines;
    for (std::int64_t n = from; n <= to; ++n) lines += "RETR " + std::to_string(n) + "\r\n";
    return lines;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogIn();
    // 200 messages is more than either window, so some RETRs must wait for replies.
    const std::int32_t last = c.first + 199;
    control->RetrieveMessages(c.first, last);
    socket().Arrive(CapaPipelining);
    EXPECT_EQ(Events(), Sent("CAPA\r\n") + Sent(retrs(c.first, c.first + c.window - 1)));
    // Only the status line of the first reply arrives, so the message is still incomplete.
    socket().Arrive("+OK\r\n");
    EXPECT_EQ(Events(), Meter("+OK\r\n")) << "nothing more goes out before a reply is complete";
    // Each answer frees one place in the window, until every RETR is out.
    for (std::int64_t n = c.first; n <= last; ++n) {
      // For the first message, ".\r\n" ends its empty +OK reply; every later message is answered
      // with NoSuch.
      socket().Arrive(n == c.first ? ".\r\n" : NoSuch);
      std::string sends;
      for (const auto& line : t.lines)
        if (line.rfind("sent ", 0) == 0) sends += line + "\n";
      t.Clear();
      // Each completed reply releases exactly RETR n+window. With window 128, the reply to 1 sends
      // RETR 129, the reply to 72 sends RETR 200, and replies 73 to 200 send nothing.
      const std::int64_t following = n + c.window;
      ASSERT_EQ(sends, following <= last ? Sent(retrs(following, following)) : "")
          << "after the reply to " << n;
    }
    // Once all 200 replies are in, no command remains current.
    EXPECT_EQ(PopState.CurCommand, CmdNone);
    control->CloseConnection();
    t.Clear();
  }
}

TEST_F(RetrievalTest, LaterBatchesOfAConnectionAskNoMoreCapa) {
  LogIn();
  control->RetrieveMessages(1, 1);
  socket().Arrive(CapaPipelining);
  socket().Arrive(Msg1);
  // A second batch on the same connection sends RETR 3 straight away, relying on the CAPA answer
  // it already has.
  control->RetrieveMessages(3, 3);
  socket().Arrive(Msg3);
  EXPECT_EQ(Events(), Sent("CAPA\r\n") + Sent("RETR 1\r\n") + Events1 + "CommandComplete(1, 0)\n" +
                          Sent("RETR 3\r\n") + Events3 + "CommandComplete(1, 0)\n");
  // A new connection asks again.
  control->CloseConnection();
  LogIn();
  control->RetrieveMessages(1, 1);
  // After reconnecting, the first batch sends CAPA again and nothing more until CAPA is answered.
  EXPECT_EQ(Events(), Sent("CAPA\r\n"));
}

TEST_F(RetrievalTest, ServerClosingMidBatchEndsItOnce) {
  LogIn();
  control->RetrieveMessages(1, 3);
  socket().Arrive(CapaPipelining);
  // Message 1 is complete, but message 2 has only its status line and part of a header when the
  // peer closes.
  socket().Arrive(std::string(Msg1) + "+OK\r\nSubject: tw");
  socket().PeerClose();
  // The close raises a meter for the partial message, an Error, a QUIT that is dropped rather than
  // sent, the close itself, and exactly one CommandComplete with outcome 2.
  EXPECT_EQ(Events(), Sent("CAPA\r\n") + Sent("RETR 1\r\nRETR 2\r\nRETR 3\r\n") + Events1 +
                          Meter("+OK\r\nSubject: tw") + "Error(\"Connection closed by server\")\n"
                          "dropped \"QUIT\\r\\n\"\nclose\nCommandComplete(1, 2)\n");
  EXPECT_EQ(PopState.ConnState, Closed);
  control->CloseConnection();
  // The earlier partial message was 16 bytes; these 11 bytes continue the count, giving the 27
  // below.
  socket().Arrive("o\r\n\r\nx\r\n.\r\n");
  // As after a Command with RETR cut short, arrivals while RETR is still the command are
  // counted on from where the message stopped; nothing else is raised.
  EXPECT_EQ(Events(), "Error(\"Not Connected\")\nReceiveMeter(27)\n")
      << "no second CommandComplete, no events";
}

TEST_F(RetrievalTest, RefusedLikeCommand) {
  struct Case {
    const char* name;
    bool loggedIn;
    bool busy;
    std::int32_t first, last;
    std::string events;
  };
  const Case cases[] = {
      {"not connected", false, false, 1, 2, "Error(\"Not Connect\")\n"},
      {"a command in progress", true, true, 1, 2, "Error(\"Not Connect\")\n"},
      {"first after last", true, false, 3, 2, "Error(\"Command not recognized\")\n"},
      {"first below 1", true, false, 0, 2, "Error(\"Command not recognized\")\n"},
      {"negative range", true, false, -5, -1, "Error(\"Command not recognized\")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.loggedIn) LogIn();
    // The STAT is left unanswered, so the connection is busy when RetrieveMessages is called.
    if (c.busy) control->Command(STAT);
    t.Clear();
    control->RetrieveMessages(c.first, c.last);
    EXPECT_EQ(Events(), c.events);
    // A refused call leaves any command already in progress untouched.
    EXPECT_EQ(PopState.CurCommand, c.busy ? STAT : CmdNone);
    // The not-connected case never opened a connection, so CloseConnection is skipped there.
    if (PopState.ConnState != Closed) control->CloseConnection();
    t.Clear();
  }
}

TEST_F(RetrievalTest, ArrivalsDuringAHandlerWaitTheirTurn) {
  // A handler that lets the event loop run (a modal window, say) sees later messages arrive;
  // their events still follow the events of the message being reported.
  LogIn();
  bool pushed = false;
  site.onEvent = [&](const std::string& name, auto) {
    if (name == "MailMessageHeader" && !pushed) {
      pushed = true;
      // The arrival is pushed from inside the first header event, once only, to model a handler
      // that lets the event loop run.
      socket().Arrive(Msg2);
    }
  };
  control->RetrieveMessages(1, 2);
  socket().Arrive(CapaPipelining);
  socket().Arrive(Msg1);
  // Msg2's events still follow all of Msg1's, and the batch ends with a single CommandComplete.
  EXPECT_EQ(Events(), Sent("CAPA\r\n") + Sent("RETR 1\r\nRETR 2\r\n") + Events1 + Events2 +
                          "CommandComplete(1, 0)\n");
}

TEST_F(RetrievalTest, CommandFromAMessageEventIsRefusedAndFromCommandCompleteAccepted) {
  LogIn();
  site.onEvent = [&](const std::string& name, auto) {
    // STAT is tried from both the header event and the CommandComplete event.
    if (name == "MailMessageHeader" || name == "CommandComplete") control->Command(STAT);
  };
  control->RetrieveMessages(1, 1);
  socket().Arrive(CapaRefused);
  socket().Arrive(Msg1);
  // The call from the header event is refused with an Error placed between header and body. The
  // call from CommandComplete is accepted and sent, because by then the RETR is no longer current.
  EXPECT_EQ(Events(), Sent("CAPA\r\n") + Sent("RETR 1\r\n") + Meter(Msg1) +
                          "MailMessageHeader(\"\", \"\", \"\", \"\", \"one\")\n"
                          "Error(\"Not Connect\")\n"
                          "MailMessageBody(\"Text/Plain\", \"first\", \"\", 1)\n"
                          "CommandComplete(1, 0)\n" +
                          Sent("STAT\r\n"));
}

TEST_F(RetrievalTest, CommandCompleteForEveryCommandAndOutcome) {
  struct Case {
    const char* name;
    std::int16_t command;
    std::string reply;  // empty: the server closes instead of answering
    std::string complete;
  };
  const Case cases[] = {
      {"STAT +OK", STAT, "+OK 2 320\r\n", "CommandComplete(0, 0)"},
      {"STAT -ERR", STAT, "-ERR no\r\n", "CommandComplete(0, 1)"},
      {"STAT lost", STAT, "", "CommandComplete(0, 2)"},
      {"RETR +OK", RETR, Msg1, "CommandComplete(1, 0)"},
      {"RETR -ERR", RETR, NoSuch, "CommandComplete(1, 1)"},
      {"RETR lost", RETR, "", "CommandComplete(1, 2)"},
      {"LIST +OK", LIST, "+OK\r\n1 10\r\n.\r\n", "CommandComplete(2, 0)"},
      {"LIST -ERR", LIST, "-ERR no\r\n", "CommandComplete(2, 1)"},
      {"LIST lost", LIST, "", "CommandComplete(2, 2)"},
      {"DELE +OK", DELE, "+OK deleted\r\n", "CommandComplete(3, 0)"},
      {"DELE -ERR", DELE, "-ERR no such message\r\n", "CommandComplete(3, 1)"},
      {"DELE lost", DELE, "", "CommandComplete(3, 2)"},
      {"QUIT +OK", QUIT, "+OK bye\r\n", "CommandComplete(4, 0)"},
      {"QUIT -ERR", QUIT, "-ERR not now\r\n", "CommandComplete(4, 1)"},
      {"QUIT lost", QUIT, "", "CommandComplete(4, 2)"},
      {"UIDL +OK", UIDL, "+OK 1 abc\r\n", "CommandComplete(5, 0)"},
      {"UIDL -ERR", UIDL, "-ERR no such message\r\n", "CommandComplete(5, 1)"},
      {"TOP +OK", TOP, Msg1, "CommandComplete(6, 0)"},
      {"TOP -ERR", TOP, NoSuch, "CommandComplete(6, 1)"},
      {"NOOP +OK", NOOP, "+OK\r\n", "CommandComplete(7, 0)"},
      {"NOOP -ERR", NOOP, "-ERR no\r\n", "CommandComplete(7, 1)"},
      {"NOOP lost", NOOP, "", "CommandComplete(7, 2)"},
      {"RSET +OK", RSET, "+OK\r\n", "CommandComplete(8, 0)"},
      {"RSET -ERR", RSET, "-ERR no\r\n", "CommandComplete(8, 1)"},
      {"CAPA +OK", CAPA, CapaPlain, "CommandComplete(9, 0)"},
      {"CAPA -ERR", CAPA, CapaRefused, "CommandComplete(9, 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogIn();
    control->Command(c.command, 1);
    // Clearing after the call leaves only the events raised by the reply or the close.
    t.Clear();
    if (c.reply.empty()) {
      socket().PeerClose();
    } else {
      socket().Arrive(c.reply);
    }
    ASSERT_FALSE(t.lines.empty());
    // CommandComplete must be the very last line and must appear exactly once.
    EXPECT_EQ(t.lines.back(), c.complete) << "last, after the result events:\n" << t.Text();
    std::size_t completes = 0;
    for (const auto& line : t.lines) completes += line.rfind("CommandComplete(", 0) == 0;
    EXPECT_EQ(completes, 1u);
    if (PopState.ConnState != Closed) {
      // On a connection that is still open, the finished command must already be cleared, so a new
      // command would be accepted.
      EXPECT_EQ(PopState.CurCommand, CmdNone) << "raised when the next command is accepted";
      control->CloseConnection();
    }
    t.Clear();
  }
}

TEST_F(RetrievalTest, CommandCompleteWhenTheConnectionEndsOtherwise) {
  struct Case {
    const char* name;
    bool timeOut;  // else the host closes
  };
  const Case cases[] = {{"the host closes", false}, {"no reply in time", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogIn();
    control->Command(LIST);
    // The LIST reply lacks its ".\r\n" terminator, so LIST is still current when the connection
    // ends.
    socket().Arrive("+OK\r\n1 10\r\n");
    t.Clear();
    if (c.timeOut) {
      replyTimer().Fire();
    } else {
      control->CloseConnection();
    }
    ASSERT_FALSE(t.lines.empty());
    // Both a local close and a reply timeout end the pending LIST with outcome 2.
    EXPECT_EQ(t.lines.back(), "CommandComplete(2, 2)") << t.Text();
    EXPECT_EQ(PopState.ConnState, Closed);
    t.Clear();
  }
}

TEST_F(RetrievalTest, NoCommandCompleteWithoutACommand) {
  LogIn();
  control->Command(42);  // not a command code
  control->CloseConnection();
  control->Command(STAT);
  // Neither the unknown code nor the STAT after the close was accepted as a command, so the
  // transcript holds no CommandComplete at all.
  EXPECT_EQ(Events(),
            "Error(\"Command not recognized\")\n" + Sent("QUIT\r\n") + "close\nError(\"Not Connect\")\n");
}

}  // namespace
}  // namespace mirvo::testing
