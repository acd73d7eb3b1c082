// SPDX-License-Identifier: MIT
// The protocol trace: what it hides of the lines sent (a table over every login mechanism's
// wire), and a whole session's trace through the in-memory harness, interleaved with the
// events it explains.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "control/Trace.h"
#include "tests/unit/ControlHarness.h"

namespace mirvo::testing {
namespace {

// A conversation as the redactor sees it: "C line" sent (with what the trace must show), or
// "S line" received.
struct Step {
  const char* line;
  const char* shown = nullptr;  // for a sent line
};

TEST(TraceRedaction, SecretsShowAsStarsWhateverTheMechanism) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"USER and PASS",
       {{"C USER alice", "USER alice"}, {"S +OK"}, {"C PASS secret", "PASS ***"}, {"S +OK"},
        {"C STAT", "STAT"}}},
      {"a password with blanks, and the verb in any case",
       {{"C pass two words", "pass ***"}, {"S -ERR [AUTH] no"}, {"C USER bob", "USER bob"}}},
      {"APOP keeps the name, hides the digest",
       {{"C APOP mrose c4c9334bac560ecc979e58001b3e22fb", "APOP mrose ***"}, {"S +OK"},
        {"C LIST", "LIST"}}},
      {"AUTH PLAIN with an initial response",
       {{"C AUTH PLAIN AGFsaWNlAHNlY3JldA==", "AUTH PLAIN ***"}, {"S +OK Logged in."},
        {"C RETR 1", "RETR 1"}}},
      {"AUTH PLAIN sent after the server's empty challenge",
       {{"C AUTH PLAIN", "AUTH PLAIN"}, {"S + "}, {"C AGFsaWNlAHNlY3JldA==", "***"},
        {"S +OK"}, {"C NOOP", "NOOP"}}},
      {"CRAM-MD5 (RFC 2195)",
       {{"C AUTH CRAM-MD5", "AUTH CRAM-MD5"},
        {"S + PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+"},
        {"C dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw", "***"}, {"S +OK"},
        {"C STAT", "STAT"}}},
      {"SCRAM-SHA-256 (RFC 7677): every client message, the empty last one too",
       {{"C AUTH SCRAM-SHA-256 biwsbj11c2VyLHI9ck9wck5HZndFYmVSV2diTkVrcU8=",
         "AUTH SCRAM-SHA-256 ***"},
        {"S + cj1yT3ByTkdmd0ViZVJXZ2JORWtxTyVodllEcFdVYTJSYVRDQWZ1eEZJbGopaE5sRiRrMCxzPVcyMl"
         "pheEpJNElmaTNkbGNpUk1TM3c9PSxpPTQwOTY="},
        {"C Yz1iaXdzLHI9ck9wck5HZndFYmVSV2diTkVrcU8laHZZRHBXVWEyUmFUQ0FmdXhGSWxqKWhObEYka"
         "zAscD1kSHpiWmFwV0lrNGpVaE4rVXRlOXl0YWc5empmTUhnc3FtbWl6N0FuZFZRPQ==",
         "***"},
        {"S + dj02cnJpVFJCaTIzV3BSUi93dHVwK21NaFVaVW4vZEI1bkxUSlJzamw5NUc0PQ=="},
        {"C ", "***"},
        {"S +OK"},
        {"C UIDL", "UIDL"}}},
      {"OAUTHBEARER (RFC 7628) refused: the client's %x01 is hidden, then the exchange is over",
       {{"C AUTH OAUTHBEARER bixhPXVzZXJAZXhhbXBsZS5jb20sAWF1dGg9QmVhcmVyIHZGOWRmdDRxbVRjMk52YjNSbGNrQm9iM04wWlhKdVlXMWxMbU52YlE9PQEB",
         "AUTH OAUTHBEARER ***"},
        {"S + eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0="},
        {"C \x01", "***"},
        {"S -ERR [AUTH] token expired"},
        {"C USER alice", "USER alice"}}},
      {"LOGIN: the user name and the password alike",
       {{"C AUTH LOGIN", "AUTH LOGIN"}, {"S + VXNlcm5hbWU6"}, {"C YWxpY2U=", "***"},
        {"S + UGFzc3dvcmQ6"}, {"C c2VjcmV0", "***"}, {"S +OK"}, {"C STAT", "STAT"}}},
      {"XOAUTH2's error challenge and the client's empty answer",
       {{"C AUTH XOAUTH2 dXNlcj1hbGljZQFhdXRoPUJlYXJlciB0b2tlbgEB", "AUTH XOAUTH2 ***"},
        {"S + eyJzdGF0dXMiOiI0MDAifQ=="}, {"C ", "***"}, {"S -ERR authentication failed"},
        {"C QUIT", "QUIT"}}},
      {"AUTH alone asks for the mechanisms and starts no exchange",
       {{"C AUTH", "AUTH"}, {"S +OK"}, {"C CAPA", "CAPA"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceRedactor redactor;
    for (const Step& step : c.steps) {
      const std::string_view line = std::string_view(step.line).substr(2);
      if (step.line[0] == 'S') {
        redactor.Received(line);
      } else {
        EXPECT_EQ(redactor.Sent(line), step.shown) << step.line;
      }
    }
  }
}

TEST(TraceRedaction, ANewConnectionEndsAnExchangeLeftOpen) {
  TraceRedactor redactor;
  EXPECT_EQ(redactor.Sent("AUTH PLAIN"), "AUTH PLAIN");
  redactor.Reset();
  EXPECT_EQ(redactor.Sent("USER alice"), "USER alice");
}

class TraceTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    site.recordCommandComplete = true;
    site.recordTransferProgress = true;
  }
};

// The trace of a whole session: each line before the events it brings, a message's status
// line but not its text, a listing's lines as they came (dots and all), the password hidden.
TEST_F(TraceTest, ASessionTracedLineByLine) {
  control->User("alice");
  control->Password("secret");
  control->PopServer("127.0.0.1");
  control->TraceProtocol(true);
  t.Clear();
  control->PopConnect();
  socket().Accept();
  socket().Arrive("+OK ready\r\n");
  socket().Arrive("+OK\r\n");
  socket().Arrive("+OK Logged in.\r\n");
  control->Command(CAPA);
  socket().Arrive("+OK\r\nTOP\r\n..DOT\r\n.\r\n");
  control->Command(RETR, 1);
  socket().Arrive("+OK 27 octets\r\nSubject: x\r\n\r\nsecret body\r\n.\r\n");
  control->CloseConnection();
  ExpectTranscript(
      "connect 127.0.0.1:110\n"
      "sent \"USER alice\\r\\n\"\n"
      "ProtocolTrace(0, \"+OK ready\")\n"
      "ProtocolTrace(1, \"USER alice\")\n"
      "sent \"PASS secret\\r\\n\"\n"
      "ProtocolTrace(0, \"+OK\")\n"
      "ProtocolTrace(1, \"PASS ***\")\n"
      "ProtocolTrace(0, \"+OK Logged in.\")\n"
      "PopMessage(\"Connected \", -1, -1)\n"
      "sent \"CAPA\\r\\n\"\n"
      "ProtocolTrace(1, \"CAPA\")\n"
      "ProtocolTrace(0, \"+OK\")\n"
      "ProtocolTrace(0, \"TOP\")\n"
      "ProtocolTrace(0, \"..DOT\")\n"
      "ProtocolTrace(0, \".\")\n"
      "PopMessage(\"TOP\\r\\n\", 0, 0)\n"
      "PopMessage(\".DOT\\r\\n\", 0, 0)\n"
      "CommandComplete(9, 0)\n"
      "sent \"RETR 1\\r\\n\"\n"
      "ProtocolTrace(1, \"RETR 1\")\n"
      "ReceiveMeter(45)\n"
      "ProtocolTrace(0, \"+OK 27 octets\")\n"
      "TransferProgress(1, 27, 27)\n"
      "MailMessageHeader(\"\", \"\", \"\", \"\", \"x\")\n"
      "MailMessageBody(\"Text/Plain\", \"secret body\", \"\", 1)\n"
      "CommandComplete(1, 0)\n"
      "sent \"QUIT\\r\\n\"\n"
      "close\n"
      "ProtocolTrace(1, \"QUIT\")\n");
}

// The order of the trace is that of the wire, with a host that sends from inside an event and
// one that turns the trace off in the middle.
TEST_F(TraceTest, AHandlerSendingFromAnEventKeepsTheOrder) {
  LogIn();
  control->TraceProtocol(true);
  t.Clear();
  site.onEvent = [&](const std::string& name, std::span<platform::Variant> args) {
    if (name == "CommandComplete" && args[0].AsInteger() == STAT) control->Command(NOOP);
    if (name == "ProtocolTrace" && args[1].AsString() == "NOOP") control->TraceProtocol(false);
  };
  control->Command(STAT);
  socket().Arrive("+OK 2 320\r\n");
  socket().Arrive("+OK\r\n");
  ExpectTranscript(
      "sent \"STAT\\r\\n\"\n"
      "ProtocolTrace(1, \"STAT\")\n"
      "ProtocolTrace(0, \"+OK 2 320\")\n"
      "PopMessage(\"STAT\", 2, 320)\n"
      "CommandComplete(0, 0)\n"
      "sent \"NOOP\\r\\n\"\n"
      "ProtocolTrace(1, \"NOOP\")\n"
      "changed TraceProtocol\n"
      "PopMessage(\"+OK\\r\\n\", 0, 0)\n"
      "CommandComplete(7, 0)\n");
}

}  // namespace
}  // namespace mirvo::testing

namespace mirvo::testing {
namespace {

// A SASL login through the control: the response sent after the server's challenge is hidden
// whole, the challenge itself is traced, and it is no status line for ResponseCode.
TEST_F(TraceTest, ASaslResponseAfterTheChallengeIsHidden) {
  control->User("alice");
  control->Password(std::string(250, 'p'));  // too long to go on the AUTH line
  control->PopServer("127.0.0.1");
  control->AuthMethod(AuthPlain);
  control->TraceProtocol(true);
  control->PopConnect();
  socket().Accept();
  socket().Arrive("+OK [X-GREETING] ready\r\n");
  t.Clear();
  socket().Arrive("+ \r\n");
  EXPECT_EQ(control->ResponseCode(), "X-GREETING");
  ASSERT_EQ(t.lines.size(), 3u);
  EXPECT_TRUE(t.lines[0].starts_with("sent \"AGFsaWNlAHBw")) << t.lines[0];
  EXPECT_EQ(t.lines[1], "ProtocolTrace(0, \"+ \")");
  EXPECT_EQ(t.lines[2], "ProtocolTrace(1, \"***\")");
  t.Clear();
  socket().Arrive("+OK Logged in.\r\n");
  control->Command(STAT);
  ExpectTranscript(
      "ProtocolTrace(0, \"+OK Logged in.\")\n"
      "PopMessage(\"Connected \", -1, -1)\n"
      "sent \"STAT\\r\\n\"\n"
      "ProtocolTrace(1, \"STAT\")\n");
}

}  // namespace
}  // namespace mirvo::testing
