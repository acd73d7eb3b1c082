// SPDX-License-Identifier: MIT
// Whole conversations with scripted servers, each replayed whole, one byte per arrival and
// split in two at every byte; the server closing at every byte of three sessions; and hosts
// calling back into the control, or throwing, from inside every event.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>
#include <stdexcept>

#include "tests/unit/ControlHarness.h"
#include "tests/unit/ServerScript.h"

namespace mirvo::testing {
namespace {

// As a Delivery field, kNone turns the feature off: a cut at npos is never below sent +
// turn.size(), so Deliver never splits, and a close count at npos never equals or falls below the
// bytes sent, so Run never closes early.
constexpr std::size_t kNone = std::string::npos;

// How the server's bytes reach the control.
struct Delivery {
  // Counts bytes over all the server turns of the script, not within one turn, and is measured
  // against Run's running count of bytes sent.
  std::size_t cutAt = kNone;       // the arrival holding this server byte is split before it
  // Deliver checks this before cutAt, so with both set the cut is ignored.
  bool bytewise = false;           // one arrival per byte
  // 0 closes before the first server byte. A value equal to all the server's bytes closes after
  // the last turn has arrived and the host and peer steps after it have run.
  std::size_t closeAfter = kNone;  // the server closes once it has sent this many bytes
};

// One control (and a second, idle one) on a fresh thread state, replaying a script.
class Session {
 public:
  // Resets the global PopState and Progress first, so nothing from an earlier Session carries
  // over. The socket and reply timer are read from the back of components right after the first
  // Create and before the second. The account is set, and the transcript is cleared so that no run
  // sees the setup.
  Session() {
    PopState = PopStateRecord{};
    Progress = ReplyProgress{};
    control = Pop3Mail::Create(components);
    socket = components.sockets.back();
    replyTimer = components.timers.back();
    control->SetSite(&site);
    control->InitNew();
    second = Pop3Mail::Create(components);
    second->SetSite(&site2);
    control->User("alice");
    control->Password("secret");
    control->PopServer("h");
    t.Clear();
  }
  // Handlers are cleared before any Release, so a Release that raises an event cannot run a test
  // lambda whose captured locals, declared after the Session, are already gone. second is null
  // when a handler has already released it.
  ~Session() {
    site.onEvent = nullptr;
    site2.onEvent = nullptr;
    if (second) second->Release();
    control->Release();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the script and returns its transcript, ReceiveMeter left out (its counts follow
  // the arrivals). With closeAfter, stops where the server closes.
  std::string Run(const std::vector<ScriptStep>& steps, Delivery d = {}) {
    // `sent` counts the server bytes delivered so far, over all turns. Both cutAt and closeAfter
    // are compared with it.
    t.Clear();
    std::size_t sent = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const ScriptStep& step = steps[i];
      switch (step.kind) {
        case ScriptStep::Host:
          // The host's call goes first. AcceptPending then completes the TCP connection that a
          // PopConnect started, before the next step runs.
          Call(step.text);
          AcceptPending();
          break;
        case ScriptStep::Peer:
          // A peer step either closes the socket from the server's side or, for silence, advances
          // the reply timer by its whole interval so that the reply time-out fires.
          if (step.text == "close") socket->PeerClose();
          if (step.text == "silence") replyTimer->Advance(replyTimer->interval);
          break;
        // Expected lines only feed ExpectedTranscript, so nothing is done here.
        case ScriptStep::Expect:
          break;
        case ScriptStep::Server: {
          std::string turn = step.text;
          // Consecutive server lines make one turn, delivered as a single arrival when the run is
          // whole. This is what lets rows put several replies in one arrival.
          while (i + 1 < steps.size() && steps[i + 1].kind == ScriptStep::Server) {
            turn += steps[++i].text;
          }
          AcceptPending();
          // Example: with 10 bytes sent and a 6-byte turn, closeAfter 10 closes before the turn.
          // 13 delivers its first 3 bytes and then closes. 16 delivers the turn whole and leaves
          // the close to the next turn or to the end.
          if (d.closeAfter == sent) return Closed();
          if (d.closeAfter < sent + turn.size()) {
            socket->Arrive(std::string_view(turn).substr(0, d.closeAfter - sent));
            return Closed();
          }
          Deliver(turn, sent, d);
          sent += turn.size();
          break;
        }
      }
    }
    // Reached when closeAfter equals all the server's bytes, after every step has run.
    if (d.closeAfter == sent) return Closed();
    return Events();
  }

  // The calls a script may make; used from inside events too.
  void Call(std::string_view call) {
    if (call == "PopConnect") {
      control->PopConnect();
    } else if (call == "CloseConnection") {
      control->CloseConnection();
    } else if (call.starts_with("Command ")) {
      int type = 0;
      int param = 0;
      // sscanf stops at the first number it cannot read and leaves the rest at 0, so "Command 4"
      // sends type 4 with param 0. Both values are then narrowed to int16.
      std::sscanf(std::string(call).c_str(), "Command %d %d", &type, &param);
      control->Command(static_cast<std::int16_t>(type), static_cast<std::int16_t>(param));
    } else {
      // Fails the test without stopping it, so the rest of the script still runs.
      ADD_FAILURE() << "no such call: " << call;
    }
  }

  // The TCP connection a PopConnect asked for is made before the server says anything.
  void AcceptPending() {
    // Only a socket that is still connecting is accepted, so calling this with no connection
    // pending does nothing.
    if (socket->Connecting()) socket->Accept();
  }

  [[nodiscard]] std::string Events() const {
    std::string out;
    // ReceiveMeter lines are skipped because how many there are depends on how the bytes were
    // split into arrivals. Without them, whole, bytewise and split runs give the same transcript.
    for (const auto& line : t.lines) {
      if (!line.starts_with("ReceiveMeter(")) out += line + "\n";
    }
    return out;
  }

  Transcript t;
  FakeComponents components{t};
  RecordingSite site{t};
  RecordingSite site2{t, "2:"};
  Pop3Mail* control = nullptr;
  Pop3Mail* second = nullptr;  // created after `control`, never connected
  FakeSocket* socket = nullptr;
  FakeTimer* replyTimer = nullptr;

 private:
  void Deliver(std::string_view turn, std::size_t sent, const Delivery& d) {
    if (d.bytewise) {
      for (std::size_t k = 0; k < turn.size(); ++k) socket->Arrive(turn.substr(k, 1));
    } else if (d.cutAt > sent && d.cutAt < sent + turn.size()) {
      socket->Arrive(turn.substr(0, d.cutAt - sent));
      socket->Arrive(turn.substr(d.cutAt - sent));
    } else {
      socket->Arrive(turn);
    }
  }
  std::string Closed() {
    // The close comes from the server's side, and the transcript returned includes what the
    // control does about it.
    socket->PeerClose();
    return Events();
  }
};

// --- The scripts ---

using namespace scripts;

// A scenario: its name, shown through SCOPED_TRACE, and its script, from which both the steps and
// the expected transcript are parsed.
struct Row {
  std::string name;
  std::string script;
};

// Rows written out come first, then rows generated for each -ERR form and for a server that goes
// silent at each step. Most rows end with kLogin + kStat, to show that the control works on
// afterwards.
std::vector<Row> Rows() {
  std::vector<Row> rows = {
      {"login, STAT, QUIT and the server's close",
       kLogin + kStat + "> Command 4\nC QUIT\nS +OK bye\nPopMessage(\"+OK bye\\r\\n\", 0, 0)\n" +
           "! close\nD QUIT\nclose\n"},
      {"LIST", kLogin + kList},
      {"RETR of a multipart message", kLogin + kRetrMultipart},
      {"UIDL, CAPA, NOOP, RSET and TOP", kLogin + kExtensions},
      {"RETR plain, a line of dots, a bare LF and CR kept as text", kLogin + R"(> Command 1 2
C RETR 2
S +OK
S Subject: dots
S
S ...
S= a\nb\rc\r\n
S .
MailMessageHeader("", "", "", "", "dots")
MailMessageBody("Text/Plain", "..\r\na\nb\rc", "", 1)
)"},
      {"DELE", kLogin + "> Command 3 1\nC DELE 1\nS +OK deleted\n"
                        "PopMessage(\"+OK deleted\\r\\n\", 0, 0)\n"},
      {"an unknown code sends nothing and the next command goes",
       kLogin + "> Command 12\nError(\"Command not recognized\")\n" + kStat},
      {"several replies in one arrival: only the first is a reply",
       kLogin + "> Command 0\nC STAT\nS +OK 1 10\nS +OK 99 99\nPopMessage(\"STAT\", 1, 10)\n" +
           kStat},
      {"text after the login's last reply is dropped",
       kConnect + kGreeting + kUserOk +
           "S +OK logged in\nS +OK 99 99\nPopMessage(\"Connected \", -1, -1)\n" + kStat},
      {"text while idle is dropped", kLogin + "S +OK 99 99\nS .\n" + kStat},
      {"text after the reply to QUIT is dropped",
       kLogin + "> Command 4\nC QUIT\nS +OK bye\nS +OK 99 99\n"
                "PopMessage(\"+OK bye\\r\\n\", 0, 0)\n" + "> CloseConnection\nC QUIT\nclose\n"},
      {"a dropped connection is reported when a reply is awaited",
       kLogin + "> Command 2\nC LIST\nS +OK\nS 1 20\n! close\n"
                "Error(\"Connection closed by server\")\nD QUIT\nclose\n" + kLogin + kStat},
      {"a connection dropped while idle is reported",
       kLogin + "! close\nError(\"Connection closed by server\")\nD QUIT\nclose\n"
                "> Command 0\nError(\"Not Connect\")\n"},
      {"a server that logs an idle session out is reported",
       kLogin + kStat + "S -ERR Disconnected for inactivity.\n! close\n"
                "Error(\"Connection closed by server\")\nD QUIT\nclose\n" + kLogin + kStat},
      {"the close after a refused QUIT is not reported",
       kLogin + "> Command 4\nC QUIT\nS -ERR some deleted messages not removed\n"
                "PopMessage(\"-ERR some deleted messages not removed\\r\\n\", 0, 0)\n"
                "! close\nD QUIT\nclose\n> CloseConnection\nError(\"Not Connected\")\n"},

      {"the host's close is not followed by events",
       kLogin + "> Command 2\nC LIST\nS +OK\n> CloseConnection\nC QUIT\nclose\n"
                "> CloseConnection\nError(\"Not Connected\")\n"},

      {"UIDL of one answered for another message is malformed",
       kLogin + "> Command 5 1\nC UIDL 1\nS +OK 99 101\nError(\"+OK 99 101\\r\\n\")\n" +
           "> Command 5 7\nC UIDL 7\nS +OK 007 a7\nMessageUid(7, \"a7\")\n" + kStat},
      {"an empty line in a CAPA listing is no capability",
       kLogin + "> Command 9\nC CAPA\nS +OK\nS TOP\nS\nS USER\nS\nS .\n"
                "PopMessage(\"TOP\\r\\n\", 0, 0)\nPopMessage(\"USER\\r\\n\", 0, 0)\n" + kStat},

      // STAT and LIST numbers.
      {"STAT numbers", kLogin + R"(> Command 0
C STAT
S +OK 2 320 octets
PopMessage("STAT", 2, 320)
> Command 0
C STAT
S +OK   2	 320  
PopMessage("STAT", 2, 320)
> Command 0
C STAT
S +OK 32767 2147483647
PopMessage("STAT", 32767, 2147483647)
> Command 0
C STAT
S +OK two 320
Error("+OK two 320\r\n")
> Command 0
C STAT
S +OK -1 320
Error("+OK -1 320\r\n")
> Command 0
C STAT
S +OK 32768 1
Error("+OK 32768 1\r\n")
> Command 0
C STAT
S +OK 1 2147483648
Error("+OK 1 2147483648\r\n")
> Command 0
C STAT
S +OK 12345678901234567890 1
Error("+OK 12345678901234567890 1\r\n")
> Command 0
C STAT
S +OK 2
Error("+OK 2\r\n")
> Command 0
C STAT
S +OK
Error("+OK\r\n")
> Command 0
C STAT
S +OK 2 3x
Error("+OK 2 3x\r\n")
)"},
      {"LIST numbers", kLogin + R"(> Command 2
C LIST
S +OK
S 1 120 extra words
S x 5
S -1 5
S 32768 5
S 2 2147483648
S 12345678901234567890 1
S 3
S   4   40  
S
S 5	50
S 32767 2147483647
S .
PopMessage("LIST", 1, 120)
Error("x 5\r\n")
Error("-1 5\r\n")
Error("32768 5\r\n")
Error("2 2147483648\r\n")
Error("12345678901234567890 1\r\n")
Error("3\r\n")
PopMessage("LIST", 4, 40)
Error("\r\n")
PopMessage("LIST", 5, 50)
PopMessage("LIST", 32767, 2147483647)
)"},

      // Greetings that are not POP3, and line ends that are not CR LF.
      {"an SMTP banner gets no password",
       kConnect + "S 220 mail.example.com ESMTP\nError(\"220 mail.example.com ESMTP\\r\\n\")\n" +
           kClosed},
      {"an IMAP greeting", kConnect + "S * OK IMAP4rev1 ready\nError(\"* OK IMAP4rev1 ready\\r\\n\")\n" +
                               kClosed},
      {"binary bytes", kConnect + "S= \\x16\\x03\\x01\\x00\\xA5\\r\\n\n"
                                  "Error(\"\\x16\\x03\\x01\\x00\\xA5\\r\\n\")\n" + kClosed},
      {"a NUL before the status", kConnect + "S \\x00+OK\nError(\"\\x00+OK\\r\\n\")\n" + kClosed},
      {"a NUL and 8-bit text after +OK are text",
       kConnect + "S +OK\\x00 bienvenue \\xE9t\\xE9\nC USER alice\n" + kUserOk + kPassOk},
      {"a greeting ended by a bare LF never completes",
       kConnect + "S= +OK ready\\n\n! silence\nError(\"Server not responding\")\n" + kClosed},
      {"a greeting ended by a bare CR never completes",
       kConnect + "S= +OK ready\\r\n! silence\nError(\"Server not responding\")\n" + kClosed},
  };

  // "-ERR" at every step, with and without text after it; the next connection or command
  // then goes as usual.
  for (const char* err : {"-ERR", "-ERR no such thing"}) {
    // Example for "-ERR": refused is the server line "-ERR" with the expected event
    // Error("-ERR\r\n"), the line reported with its CR LF. asMessage expects the same line as a
    // PopMessage with 0, 0, which is how the DELE and QUIT rows expect a refusal.
    const std::string refused = "S " + std::string(err) + "\nError(\"" + err + "\\r\\n\")\n";
    const std::string asMessage =
        "S " + std::string(err) + "\nPopMessage(\"" + err + "\\r\\n\", 0, 0)\n";
    // The suffix keeps the two rows of each step apart in the names SCOPED_TRACE shows.
    const std::string e = std::string(" (") + err + ")";
    // A refusal during login ends in kClosed followed by a fresh kLogin. A refused command leaves
    // the session open, so kStat follows directly.
    rows.push_back({"refused greeting" + e, kConnect + refused + kClosed + kLogin + kStat});
    rows.push_back(
        {"refused USER" + e, kConnect + kGreeting + refused + kClosed + kLogin + kStat});
    rows.push_back({"refused PASS" + e,
                    kConnect + kGreeting + kUserOk + refused + kClosed + kLogin + kStat});
    rows.push_back({"refused STAT" + e, kLogin + "> Command 0\nC STAT\n" + refused + kStat});
    rows.push_back({"refused LIST" + e, kLogin + "> Command 2\nC LIST\n" + refused + kStat});
    rows.push_back({"refused RETR" + e, kLogin + "> Command 1 3\nC RETR 3\n" + refused + kStat});
    rows.push_back(
        {"refused DELE" + e, kLogin + "> Command 3 3\nC DELE 3\n" + asMessage + kStat});
    rows.push_back({"refused UIDL" + e, kLogin + "> Command 5\nC UIDL\n" + refused + kStat});
    rows.push_back(
        {"refused UIDL of one" + e, kLogin + "> Command 5 4\nC UIDL 4\n" + refused + kStat});
    rows.push_back({"refused TOP" + e, kLogin + "> Command 6 3\nC TOP 3 0\n" + refused + kStat});
    rows.push_back({"refused NOOP" + e, kLogin + "> Command 7\nC NOOP\n" + refused + kStat});
    rows.push_back({"refused RSET" + e, kLogin + "> Command 8\nC RSET\n" + refused + kStat});
    rows.push_back({"refused CAPA" + e, kLogin + "> Command 9\nC CAPA\n" + refused + kStat});
    // After a refused QUIT the session is still open, and the close comes from the host's
    // CloseConnection.
    rows.push_back({"refused QUIT" + e, kLogin + "> Command 4\nC QUIT\n" + asMessage +
                                            "> CloseConnection\n" + kClosed});
  }

  // A silent server at every step: given up after ReplyTimeOut, then a new connection goes.
  const std::string silent = "! silence\nError(\"Server not responding\")\n" + kClosed;
  // Each script stops right where the server stops answering. The loop below appends the time-out,
  // the close, a fresh login and a STAT.
  const std::vector<Row> silences = {
      {"no greeting", kConnect},
      {"no reply to USER", kConnect + kGreeting},
      {"no reply to PASS", kConnect + kGreeting + kUserOk},
      {"no reply to STAT", kLogin + "> Command 0\nC STAT\n"},
      {"a listing that stops", kLogin + "> Command 2\nC LIST\nS +OK\nS 1 20\n"},
      {"a message that stops", kLogin + "> Command 1 1\nC RETR 1\nS +OK\nS Subject: x\n"},
      {"no reply to DELE", kLogin + "> Command 3 1\nC DELE 1\n"},
      {"no reply to QUIT", kLogin + "> Command 4\nC QUIT\n"},
      {"a unique-id listing that stops", kLogin + "> Command 5\nC UIDL\nS +OK\nS 1 a\n"},
      {"no reply to UIDL of one", kLogin + "> Command 5 1\nC UIDL 1\n"},
      {"a TOP that stops", kLogin + "> Command 6 1\nC TOP 1 0\nS +OK\nS Subject: x\n"},
      {"no reply to NOOP", kLogin + "> Command 7\nC NOOP\n"},
      {"no reply to RSET", kLogin + "> Command 8\nC RSET\n"},
      {"a capability list that stops", kLogin + "> Command 9\nC CAPA\nS +OK\nS TOP\n"},
  };
  for (const Row& s : silences) {
    rows.push_back({"silent server: " + s.name, s.script + silent + kLogin + kStat});
  }
  return rows;
}

// Every row runs once whole, once one byte per arrival, and once split before each server byte
// from 1 to total - 1. A cut before byte 0 or at total would split nothing. runs adds total + 1
// per row, matching those runs, and must end above zero so an empty table cannot pass.
TEST(Scenarios, EveryRowWholeByteByByteAndSplitAtEveryByte) {
  std::size_t runs = 0;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const auto steps = ParseScript(row.script);
    const std::string expected = ExpectedTranscript(steps);
    EXPECT_EQ(Session().Run(steps), expected) << "whole";
    EXPECT_EQ(Session().Run(steps, {.bytewise = true}), expected) << "one byte per arrival";
    const std::size_t total = ServerBytes(steps).size();
    for (std::size_t k = 1; k < total; ++k) {
      // ASSERT stops the whole test at the first split that differs, rather than reporting every
      // later cut as well.
      ASSERT_EQ(Session().Run(steps, {.cutAt = k}), expected) << "split before byte " << k;
    }
    runs += total + 1;
  }
  EXPECT_GT(runs, 0u);
}

// The server closes (or resets: the control cannot tell the two apart) after every byte of a
// session. The control reports the loss, whether a reply was awaited or the session was idle,
// never reports a part of a message, ends Closed, and logs in again on the next PopConnect.
TEST(Scenarios, ServerClosesAtEveryByte) {
  const Row sessions[] = {
      {"login", kLogin},
      {"LIST", kLogin + kList},
      {"RETR of a multipart message", kLogin + kRetrMultipart},
      {"UIDL, CAPA, NOOP, RSET and TOP", kLogin + kExtensions},
  };
  // Every close must end the same way: the loss is reported, QUIT is shown as dropped rather than
  // sent, then the close follows.
  const std::string tail =
      "Error(\"Connection closed by server\")\ndropped \"QUIT\\r\\n\"\nclose\n";
  // After each close, the same Session must log in again with this script.
  const auto again = ParseScript(kLogin + kStat);
  for (const Row& session : sessions) {
    SCOPED_TRACE(session.name);
    const auto steps = ParseScript(session.script);
    const std::string whole = ExpectedTranscript(steps);
    const std::size_t total = ServerBytes(steps).size();
    // k runs through total inclusive: 0 closes before the greeting, and total closes after the
    // last server byte.
    for (std::size_t k = 0; k <= total; ++k) {
      SCOPED_TRACE("closed after byte " + std::to_string(k));
      Session s;
      const std::string got = s.Run(steps, {.closeAfter = k});
      ASSERT_TRUE(got.ends_with(tail)) << got;
      // What came before the close must be a prefix of the uninterrupted transcript, so the
      // control reports nothing that the whole session would not have reported.
      const std::string before = got.substr(0, got.size() - tail.size());
      ASSERT_TRUE(whole.starts_with(before)) << "events before the close differ:\n" << before;
      // A MailMessage event may appear only when the close came after every byte and the whole
      // session contains one.
      EXPECT_EQ(before.find("MailMessage") != std::string::npos, k == total && whole.find("MailMessage") != std::string::npos)
          << "a message is reported only when all of it came";
      EXPECT_EQ(PopState.ConnState, Closed);
      ASSERT_EQ(s.Run(again), ExpectedTranscript(again)) << "a new connection";
    }
  }
}

// A line of 100 MB without a line end, 64 KiB an arrival. As a greeting it is cut off once
// past what a status line may hold; inside a message it is kept, and memory stays within a
// small multiple of the message.
TEST(Scenarios, AHundredMegabyteLineWithoutALineEnd) {
  // 100 MiB sent in 64 KiB arrivals, which is 1600 arrivals when nothing stops the loop.
  constexpr std::size_t kLine = 100u << 20;
  constexpr std::size_t kArrival = 64u << 10;
  const std::string piece(kArrival, 'x');
  struct Case {
    const char* name;
    std::string before;  // the script up to the line
    std::string after;   // what follows the line's last arrival
  };
  const Case cases[] = {
      {"as the greeting", kConnect,
       "Error(\"Reply too long\")\nsent \"QUIT\\r\\n\"\nclose\n"},
      {"in a message, then the server closes", kLogin + "> Command 1 1\nC RETR 1\nS +OK\nS\n",
       "Error(\"Connection closed by server\")\ndropped \"QUIT\\r\\n\"\nclose\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    const auto steps = ParseScript(c.before);
    ASSERT_EQ(s.Run(steps), ExpectedTranscript(steps));
    // Clears after the lead-in, so Events holds only what the long line caused.
    s.t.Clear();
    std::size_t sent = 0;
    std::size_t largest = 0;
    // The loop ends early only when the control itself disconnects the socket, as the greeting
    // case expects.
    while (sent < kLine && s.socket->Connected()) {
      s.socket->Arrive(piece);
      sent += piece.size();
      // The peak capacity of the global receive buffer is sampled after each arrival.
      largest = std::max(largest, PopState.RecvBuffer.capacity());
    }
    if (s.socket->Connected()) s.socket->PeerClose();
    EXPECT_EQ(s.Events(), c.after);
    // Example: after 2 arrivals the bound is 2 * 131072 + 65536 = 327680 bytes of capacity.
    EXPECT_LE(largest, 2 * sent + kArrival) << "memory grows with the line, not beyond";
    if (sent < kLine) {
      // The first arrival is exactly 65536 bytes, so giving up once past 64 KiB means stopping by
      // the second arrival, with sent at most 131072.
      EXPECT_LE(sent, 64u * 1024 + kArrival) << "given up once past 64 KiB";
    }
    // After the close, the buffer's capacity is back within 64 KiB, so one long line does not keep
    // its memory.
    EXPECT_LE(PopState.RecvBuffer.capacity(), 64u * 1024) << "and handed back at the end";
    const auto again = ParseScript(kLogin + kStat);
    EXPECT_EQ(s.Run(again), ExpectedTranscript(again));
  }
}

// --- Hosts calling back from inside events ---

const std::string kEveryEvent = kLogin + kStat + R"(> Command 2
C LIST
S +OK
S 1 120
S bad
S .
PopMessage("LIST", 1, 120)
Error("bad\r\n")
)" + kRetrMultipart + "> Command 3 1\nC DELE 1\nS +OK\nPopMessage(\"+OK\\r\\n\", 0, 0)\n" +
                                 kExtensions;

// The event names a handler is matched against, one by one. kEveryEvent is built to raise them:
// PopMessage from the login and the commands, Error from the "bad" LIST line, the MailMessage
// events from the multipart RETR, and ReceiveMeter with arrivals.
const char* const kEvents[] = {"PopMessage", "Error", "MailMessageHeader", "MailMessageBody",
                               "ReceiveMeter", "MessageUid"};

// A handler that throws, or that destroys a second control, changes nothing the host sees and
// leaves no command in progress; the second control, never connected, goes without a word.
TEST(Scenarios, ThrowingOrDestroyingAnotherControlFromAnyEventChangesNothing) {
  // fromHandler runs on every raise of the chosen event, not just the first.
  struct Case {
    const char* name;
    std::function<void(Session&)> fromHandler;
  };
  const Case cases[] = {
      {"throwing", [](Session&) { throw std::runtime_error("host handler failed"); }},
      {"destroying another control",
       [](Session& s) {
         // exchange sets second to null before the Release, so later raises skip it and the
         // destructor does not release it again.
         if (s.second) std::exchange(s.second, nullptr)->Release();
       }},
  };
  const auto steps = ParseScript(kEveryEvent);
  const std::string expected = ExpectedTranscript(steps);
  for (const Case& c : cases) {
    for (const char* event : kEvents) {
      SCOPED_TRACE(std::string(c.name) + " from " + event);
      Session s;
      // The handler is matched by event name only, and the event's arguments go unused.
      s.site.onEvent = [&](const std::string& name, auto) {
        if (name == event) c.fromHandler(s);
      };
      // The transcript is the same as with no handler at all: neither the throw nor the released
      // second control shows up in the events.
      EXPECT_EQ(s.Run(steps), expected);
      // No command is left awaiting a reply after the run.
      EXPECT_EQ(PopState.CurCommand, CmdNone);
    }
  }
}

// Command, CloseConnection and PopConnect from inside each event, at its first and at its
// every raise: whatever the host does there, the control is never wedged: once closed, it
// connects and takes commands again.
TEST(Scenarios, CallsFromInsideEveryEventNeverWedgeTheControl) {
  struct Case {
    const char* name;
    const char* call;
  };
  const Case calls[] = {
      {"Command", "Command 0"},
      {"Command RETR", "Command 1 1"},
      {"CloseConnection", "CloseConnection"},
      {"PopConnect", "PopConnect"},
  };
  // The trailing CloseConnection ends the script on a close even when the calls made from events
  // leave the connection open.
  const auto steps = ParseScript(kEveryEvent + "> CloseConnection\n");
  const auto again = ParseScript(kLogin + kStat);
  for (const Case& c : calls) {
    for (const char* event : kEvents) {
      for (const bool everyTime : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " from " + event + (everyTime ? ", every time" : ""));
        Session s;
        // depth keeps a call from re-entering. A call made here can raise the same event again (a
        // refused Command raises Error), and without the guard that inner raise would make the
        // call again. done limits the call to the first raise unless everyTime is set.
        int depth = 0;
        bool done = false;
        s.site.onEvent = [&](const std::string& name, auto) {
          if (name != event || depth > 0 || (done && !everyTime)) return;
          done = true;
          ++depth;
          s.Call(c.call);
          --depth;
        };
        (void)s.Run(steps);
        // The handler is removed before recovery, so the reconnection runs without calls from
        // inside events.
        s.site.onEvent = nullptr;
        // A new PopConnect needs Closed, so a run left connected is closed here first.
        if (PopState.ConnState != Closed) s.control->CloseConnection();
        ASSERT_EQ(s.Run(again), ExpectedTranscript(again));
      }
    }
  }
}

// The handler sends STAT from every PopMessage except STAT's own. The login's "Connected " message
// gives the STAT the script expects. DELE's result gives Error("Not Connect") instead. Leaving
// STAT's result out keeps that result from calling again.
TEST(Scenarios, CommandFromTheLoginEventGoesAndFromAResultEventIsRefused) {
  Session s;
  s.site.onEvent = [&](const std::string& name, std::span<platform::Variant> args) {
    if (name == "PopMessage" && args[0].AsString() != "STAT") s.Call("Command 0");
  };
  const auto steps = ParseScript(kLogin + R"(C STAT
S +OK 1 1
PopMessage("STAT", 1, 1)
> Command 3 1
C DELE 1
S +OK
PopMessage("+OK\r\n", 0, 0)
Error("Not Connect")
)");
  EXPECT_EQ(s.Run(steps), ExpectedTranscript(steps));
}

}  // namespace
}  // namespace mirvo::testing
