// SPDX-License-Identifier: MIT
// ResponseCode, TransferProgress, Abort and the proxy settings through the in-memory harness.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/unit/ControlHarness.h"

namespace mirvo::testing {
namespace {

// Checks four network-facing parts of the POP3 control through the in-memory harness: the
// bracketed response code of the last status line, TransferProgress reports during retrievals,
// Abort, and the proxy properties read at PopConnect. Each test drives the control with Command,
// PopConnect, Abort or CloseConnection, feeds server text through socket().Arrive, and compares
// the recorded transcript of events and socket actions. NetworkTest turns on the recording of
// CommandComplete and TransferProgress, and the expected transcripts depend on both. The
// table-driven tests run every case on one control, so each case closes or aborts its connection
// and clears the transcript before the next case begins.
std::string Code(Pop3Mail* c) { return c->ResponseCode(); }

class NetworkTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    site.recordCommandComplete = true;
    site.recordTransferProgress = true;
  }
  // Sets the account that PopConnect needs without connecting, then clears the transcript so that
  // the property calls leave no lines behind.
  void Account() {
    control->User("alice");
    control->Password("secret");
    control->PopServer("127.0.0.1");
    t.Clear();
  }
  // The transcript lines that start with `prefix`.
  std::string Only(std::string_view prefix) {
    std::string out;
    for (const auto& line : t.lines) {
      if (line.starts_with(prefix)) out += line + "\n";
    }
    return out;
  }
};

// --- ResponseCode ---

TEST_F(NetworkTest, ResponseCodeIsTheLastStatusLinesCode) {
  // A case with fewer than four replies stops at the greeting or at PASS, because a refusal there
  // ends the login and nothing more is awaited.
  struct Case {
    const char* name;
    std::vector<const char*> replies;  // the greeting, USER, PASS, then STAT's
    const char* code;                  // after the last of them
  };
  const Case cases[] = {
      {"mailbox in use at PASS", {"+OK ready", "+OK", "-ERR [IN-USE] Mailbox is locked"}, "IN-USE"},
      {"login too soon", {"+OK ready", "+OK", "-ERR [LOGIN-DELAY] wait 5 minutes"}, "LOGIN-DELAY"},
      {"greeting refused for now", {"-ERR [SYS/TEMP] try again later"}, "SYS/TEMP"},
      {"credentials wrong", {"+OK ready", "+OK", "-ERR [AUTH] Authentication failed."}, "AUTH"},
      {"codes ignore case and come upper case",
       {"+OK ready", "+OK", "+OK", "-ERR [sys/perm] disk broken"}, "SYS/PERM"},
      {"a code on a +OK", {"+OK ready", "+OK", "+OK [X-RESYNC] logged in"}, "X-RESYNC"},
      {"the last line had none",
       {"+OK ready", "+OK", "+OK [X-RESYNC] logged in", "+OK 2 320"}, ""},
      {"a plain refusal", {"+OK ready", "+OK", "-ERR no such user"}, ""},
      {"a blank inside is no code", {"+OK ready", "+OK", "-ERR [IN USE] locked"}, ""},
      {"the bracket must follow one blank", {"+OK ready", "+OK", "-ERR  [IN-USE] locked"}, ""},
      {"an unclosed bracket", {"+OK ready", "+OK", "-ERR [IN-USE locked"}, ""},
      {"an empty level", {"+OK ready", "+OK", "-ERR [SYS//TEMP] x"}, ""},
  };
  // All cases share one control, so a code left by an earlier case would show up in a later case's
  // result unless the next status line replaces it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Account();
    control->PopConnect();
    socket().Accept();
    // Each reply arrives alone, so the control answers each status line before the next one comes.
    for (std::size_t i = 0; i < c.replies.size(); ++i) {
      // The fourth reply answers a STAT, which is sent once the login is done.
      if (i == 3) control->Command(STAT);
      socket().Arrive(std::string(c.replies[i]) + "\r\n");
    }
    // A code is taken only from a '[' directly after the status word and one blank, up to a
    // closing ']', with no blank inside and no empty level between slashes. It comes back upper
    // case. In any other case the result is empty, and a later status line that has no code also
    // empties it.
    EXPECT_EQ(Code(control), c.code);
    // A refusal during the login has already closed the connection, so the case closes only a
    // connection that is still open.
    if (PopState.ConnState != Closed) control->CloseConnection();
    t.Clear();
  }
}

TEST_F(NetworkTest, ResponseCodeOfAListingsStatusLineAndANewConnection) {
  LogIn();
  control->Command(LIST);
  // A listing line in brackets is not a status line.
  socket().Arrive("-ERR [SYS/TEMP] busy\r\n");
  // The status line of a refused LIST sets the code just as a login reply does.
  EXPECT_EQ(Code(control), "SYS/TEMP");
  control->Command(LIST);
  // Only the status line's [X-A] counts; the listing line '1 [X-B]' leaves the code alone.
  socket().Arrive("+OK [X-A] 1 message\r\n1 [X-B]\r\n.\r\n");
  EXPECT_EQ(Code(control), "X-A");
  control->CloseConnection();
  EXPECT_EQ(Code(control), "X-A") << "still there for the host after the session";
  control->PopConnect();
  // PopConnect clears the code, so a new session starts with none.
  EXPECT_EQ(Code(control), "");
}

// --- TransferProgress ---

// A message of `size` bytes with lines of 100 (a header first), ending in CR LF.
std::string Message(std::size_t size) {
  // The header and blank line take 16 bytes. The loop adds 100-byte lines while one more still
  // fits, then a single line of y's pads the text to exactly `size` bytes, CR LF included. For
  // 100, no full line fits, so 82 y's plus CR LF make the 100 bytes.
  std::string text = "Subject: big\r\n\r\n";
  while (text.size() + 100 <= size) text += std::string(98, 'x') + "\r\n";
  text += std::string(size - text.size() - 2, 'y') + "\r\n";
  return text;
}

// Reports come each time another 64 KiB of message text has arrived, counted after the status
// line, and once more at the end with the final count. The third figure is the announced size, or
// -1 when no size is known.
TEST_F(NetworkTest, TransferProgressEverySixtyFourKibibytesAndAtTheEnd) {
  struct Case {
    const char* name;
    std::string status;
    std::size_t size;
    std::size_t chunk;  // bytes per arrival
    const char* reports;
  };
  // With the 19-byte status '+OK 200000 octets' and 10000-byte arrivals, the seventh arrival
  // brings 70000 - 19 = 69981 message bytes, the first count past 65536, and the fourteenth brings
  // 139981. Without a size, the 21-byte status and 65536-byte arrivals leave 65515 after the first
  // arrival, which is too few, and 131051 after the second.
  const Case cases[] = {
      {"announced size, small arrivals", "+OK 200000 octets", 200000, 10000,
       "TransferProgress(7, 69981, 200000)\nTransferProgress(7, 139981, 200000)\n"
       "TransferProgress(7, 200000, 200000)\n"},
      {"whole message in one arrival: only the end", "+OK 200000 octets", 200000, 300000,
       "TransferProgress(7, 200000, 200000)\n"},
      {"no size announced, none listed", "+OK message follows", 150000, 65536,
       "TransferProgress(7, 131051, -1)\nTransferProgress(7, 150000, -1)\n"},
      {"a small message", "+OK 100 octets", 100, 7, "TransferProgress(7, 100, 100)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogIn();
    control->Command(RETR, 7);
    const std::string reply = c.status + "\r\n" + Message(c.size) + ".\r\n";
    // A chunk longer than the whole reply sends it in one arrival, so only the final report can
    // appear.
    for (std::size_t at = 0; at < reply.size(); at += c.chunk) socket().Arrive(reply.substr(at, c.chunk));
    EXPECT_EQ(Only("TransferProgress("), c.reports);
    // The last report comes before the message's events.
    const std::string all = t.Text();
    // rfind finds the last progress report and find finds the first header event, so every report
    // precedes the message's events.
    EXPECT_LT(all.rfind("TransferProgress("), all.find("MailMessageHeader("));
    control->CloseConnection();
    t.Clear();
  }
}

// RETR's bare '+OK' announces no size, so the total comes from the LIST line '2 31' for the same
// message number.
TEST_F(NetworkTest, TransferProgressTotalFromListWhenTheStatusLineHasNone) {
  LogIn();
  control->Command(LIST);
  socket().Arrive("+OK\r\n1 120\r\n2 31\r\n.\r\n");
  control->Command(RETR, 2);
  // The text handed on is the 12 bytes of 'Subject: s', the 2 of the blank line and the 6 of
  // '.dot' after one dot is removed: 20 of 31.
  socket().Arrive("+OK\r\nSubject: s\r\n\r\n..dot\r\n.\r\n");
  // TOP's reply is not the message LIST measured.
  control->Command(TOP, 2);
  socket().Arrive("+OK\r\nSubject: s\r\n\r\n.\r\n");
  // Its size is that of the message as the host gets it: the stuffed dot is not counted.
  EXPECT_EQ(Only("TransferProgress("),
            "TransferProgress(2, 20, 31)\nTransferProgress(2, 14, -1)\n");
}

TEST_F(NetworkTest, TransferProgressNumbersEachMessageOfABatch) {
  LogIn();
  control->RetrieveMessages(3, 4);
  // A multi-line reply naming PIPELINING comes first. Both retrievals then arrive together, and
  // each status line's octets give that message's own total: 'Subject: three' with its CR LF is 16
  // bytes, 'Subject: four' 15.
  socket().Arrive("+OK\r\nPIPELINING\r\n.\r\n");
  socket().Arrive("+OK 16 octets\r\nSubject: three\r\n.\r\n+OK 15 octets\r\nSubject: four\r\n.\r\n");
  EXPECT_EQ(Only("TransferProgress("),
            "TransferProgress(3, 16, 16)\nTransferProgress(4, 15, 15)\n");
}

// --- Abort ---

TEST_F(NetworkTest, AbortDropsTheConnectionWithoutQuit) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    const char* transcript;
  };
  const Case cases[] = {
      {"a RETR in progress ends with outcome 2",
       [this] {
         LogIn();
         control->Command(RETR, 1);
         socket().Arrive("+OK 5000 octets\r\nSubject: half\r\n");
       },
       "close\nCommandComplete(1, 2)\n"},
      {"after a DELE, idle: nothing is committed and nothing is owed",
       [this] {
         LogIn();
         control->Command(DELE, 1);
         socket().Arrive("+OK marked\r\n");
       },
       "close\n"},
      {"during the login",
       [this] {
         Account();
         control->PopConnect();
         socket().Accept();
         socket().Arrive("+OK ready\r\n");
       },
       "close\n"},
      {"a batch in progress",
       [this] {
         LogIn();
         control->RetrieveMessages(1, 3);
       },
       "close\nCommandComplete(1, 2)\n"},
      {"already closed: nothing at all, not even an Error", [] {}, ""},
  };
  // The last case has no setUp: the previous case's final Abort leaves the control closed, so this
  // Abort raises nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    // Clearing after setUp leaves only what Abort itself records: the close, plus CommandComplete
    // with outcome 2 when a retrieval or batch was under way.
    t.Clear();
    control->Abort();
    EXPECT_EQ(PopState.ConnState, Closed);
    // Both timers are off, so no time-out can fire for the dropped session.
    EXPECT_FALSE(replyTimer().Enabled());
    EXPECT_FALSE(timer().Enabled());
    // What the server still sends reaches nobody.
    socket().Arrive("+OK late\r\n");
    ExpectTranscript(c.transcript);
    // A new session starts cleanly.
    LogIn();
    control->Command(NOOP);
    socket().Arrive("+OK\r\n");
    ExpectTranscript("sent \"NOOP\\r\\n\"\nPopMessage(\"+OK\\r\\n\", 0, 0)\nCommandComplete(7, 0)\n");
    // This Abort leaves the control closed for the next case, and the last case depends on it.
    control->Abort();
    t.Clear();
  }
}

TEST_F(NetworkTest, AbortFromInsideAnEventEndsTheBatchThere) {
  struct Case {
    const char* name;
    const char* event;  // the handler of this event calls Abort
    const char* transcript;
  };
  // The first message's own reply: a batch counts each message's bytes apart.
  const char* const start =
      "ReceiveMeter(34)\n";
  // The 34 is the first reply alone: 15 bytes of '+OK 16 octets', 16 of 'Subject: first' and 3 of
  // the closing dot line, all with their CR LF.
  const Case cases[] = {
      {"from the first message's TransferProgress", "TransferProgress",
       "TransferProgress(1, 16, 16)\nclose\nCommandComplete(1, 2)\n"},
      {"from the first message's header", "MailMessageHeader",
       "TransferProgress(1, 16, 16)\n"
       "MailMessageHeader(\"\", \"\", \"\", \"\", \"first\")\nclose\nCommandComplete(1, 2)\n"
       "MailMessageBody(\"Text/Plain\", \"\", \"\", 1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogIn();
    control->RetrieveMessages(1, 2);
    socket().Arrive("+OK\r\nPIPELINING\r\n.\r\n");
    // The handler runs for every event, and the flag lets only the first matching event call
    // Abort.
    bool aborted = false;
    site.onEvent = [&](const std::string& name, std::span<platform::Variant>) {
      if (name == c.event && !aborted) {
        aborted = true;
        control->Abort();
      }
    };
    t.Clear();
    socket().Arrive("+OK 16 octets\r\nSubject: first\r\n.\r\n+OK 17 octets\r\nSubject: second\r\n.\r\n");
    // The handler captures this iteration's case and flag by reference, so it is removed before
    // they go out of scope.
    site.onEvent = nullptr;
    // An Abort from the header handler does not hold back that message's body event, which still
    // follows the close. The second message raises nothing at all.
    ExpectTranscript(std::string(start) + c.transcript);
    EXPECT_EQ(PopState.ConnState, Closed);
  }
}

// --- Proxies ---

TEST_F(NetworkTest, ProxySettingsAreCheckedAndTakenAtPopConnect) {
  struct Case {
    const char* name;
    std::int16_t type;
    const char* server;
    const char* transcript;
  };
  const Case cases[] = {
      {"none: straight to the server", 0, "", "connect 127.0.0.1:110\n"},
      {"SOCKS5", 1, "127.0.0.9",
       "proxy 1 127.0.0.9:1081 \"carl\" \"pw\"\nconnect 127.0.0.1:110\n"},
      {"HTTP CONNECT", 2, "127.0.0.9",
       "proxy 2 127.0.0.9:1081 \"carl\" \"pw\"\nconnect 127.0.0.1:110\n"},
      {"a proxy without a server", 1, "", "Error(\"Fill all necessary properties\")\n"},
      {"an unknown kind", 3, "127.0.0.9", "Error(\"ProxyType must be 0, 1 or 2\")\n"},
      {"a negative kind", -1, "127.0.0.9", "Error(\"ProxyType must be 0, 1 or 2\")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Account();
    control->ProxyType(c.type);
    control->ProxyServer(c.server);
    // Port, user and password appear in the proxy line only when a proxy type is set.
    control->ProxyPort(1081);
    control->ProxyUser("carl");
    control->ProxyPassword("pw");
    t.Clear();
    // The settings are checked and used here. A kind outside 0 to 2, or a proxy kind without a
    // server, gives an Error and no connect line.
    control->PopConnect();
    ExpectTranscript(c.transcript);
    // Ends whatever the case opened; after an Error case there is nothing to end.
    control->Abort();
    t.Clear();
  }
}

TEST_F(NetworkTest, AProxyFailureIsReportedAndEndsTheAttempt) {
  Account();
  control->ProxyType(1);
  control->ProxyServer("127.0.0.9");
  control->PopConnect();
  t.Clear();
  // The socket's reason is passed on inside the Error text, and the connection is then closed.
  socket().FailProxy("Connection to proxy refused");
  ExpectTranscript("Error(\"Proxy failed: Connection to proxy refused\")\nclose\n");
  EXPECT_EQ(PopState.ConnState, Closed);
  // Firing the timer afterwards shows that no stale time-out is left armed.
  EXPECT_FALSE(timer().Enabled()) << "no time-out follows";
  timer().Fire();
  ExpectTranscript("");
}

}  // namespace
}  // namespace mirvo::testing
