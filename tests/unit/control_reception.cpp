// SPDX-License-Identifier: MIT
// Replies from the server turned into events: login, STAT, LIST, RETR, DELE and QUIT, fed
// whole, split at every byte and one byte at a time.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "tests/unit/ControlHarness.h"

namespace mirvo::testing {
namespace {

// One command on a logged-in control; the transcript of what the reply raised.
class Replay {
 public:
  // Checks how server replies become events. Each Scenario is replayed on a fresh logged-in
  // control three ways: whole, cut in two at every byte, and one byte at a time, and every way
  // must raise the same events. Replay owns its own transcript, fake components and site, resets
  // the shared PopState and Progress records, logs in, and returns only what the command's reply
  // raised. Further tests on ControlTest's control cover large multipart messages, the login
  // sequence, commands and argument writes from inside event handlers, length and memory limits,
  // and the ReceiveMeter count.
  Replay() {
    PopState = PopStateRecord{};
    Progress = ReplyProgress{};
    control_ = Pop3Mail::Create(components_);
    control_->SetSite(&site_);
    control_->InitNew();
    control_->User("alice");
    control_->Password("secret");
    control_->PopServer("h");
    control_->PopConnect();
    ServerLogin(*components_.sockets.back());
    t_.Clear();
  }
  // The handler is dropped before the control is released, so nothing raised during the release
  // reaches it.
  ~Replay() {
    site_.onEvent = nullptr;
    control_->Release();
  }
  // Issues the command, feeds the arrivals, and returns the events with the byte counts of
  // ReceiveMeter left out unless `meter` is set.
  std::string Run(std::int16_t command, std::int16_t param,
                  const std::vector<std::string_view>& arrivals, bool meter = false) {
    // The command is issued before the clear, so its 'sent' line stays out of the result.
    control_->Command(command, param);
    t_.Clear();
    // Each string_view is one Arrive call, so the cut points are exactly those of the arrivals.
    for (const auto a : arrivals) components_.sockets.back()->Arrive(a);
    std::string out;
    for (const auto& line : t_.lines) {
      // Each arrival raises its own ReceiveMeter with a running count, so these lines change with
      // the cuts. Leaving them out lets whole and split runs compare equal.
      if (meter || line.rfind("ReceiveMeter(", 0) != 0) out += line + "\n";
    }
    return out;
  }

 private:
  // Declared before components_ and site_, which take it by reference in their initializers;
  // members are built in declaration order.
  Transcript t_;
  FakeComponents components_{t_};
  RecordingSite site_{t_};
  Pop3Mail* control_ = nullptr;
};

// One command with its parameter, the full server reply to it, and the transcript expected with
// ReceiveMeter lines left out.
struct Scenario {
  const char* name;
  std::int16_t command;
  std::int16_t param;
  std::string reply;
  std::string events;
};

// Every line gets CR LF, the last one included, so a list ending in "." forms a complete
// multi-line reply.
std::string Crlf(std::initializer_list<const char*> lines) {
  std::string s;
  for (const char* l : lines) s += std::string(l) + "\r\n";
  return s;
}

// The preamble and the closing delimiter raise nothing. Each part's header lines go to one
// MailMessageBody and its body goes with CR LF kept, parts numbered from 1, with
// Content-Disposition passed as the third argument.
const std::string Example1 = Crlf({"+OK 400 octets", "From: Alpha", "To: Beta", "Subject: Files",
                                   "Date: 6 Apr 1998 09:15:00 +0200", "MIME-Version: 1.0",
                                   "Content-Type: multipart/mixed;", "\tboundary=\"XYZ\"", "",
                                   "Preamble", "--XYZ", "Content-Type: text/plain", "", "Hello",
                                   "--XYZ", "Content-Type: text/plain; name=a.txt",
                                   "Content-Disposition: attachment; Filename=a.txt", "", "abc",
                                   "--XYZ--", "."});

// A single-part message gives one body event typed "Text/Plain" whose text loses its final CR LF:
// "Hello", not "Hello\r\n".
const std::string Example2 =
    Crlf({"+OK 120 octets", "From: Alpha", "To: Beta", "Subject: Hi",
          "Date: 6 Apr 1998 09:15:00 +0200", "Content-Type: text/plain", "", "Hello", "."});

// Lines that begin with "--" where only some delimit parts. From an announced 1 MiB on, those
// lines are noted while the message arrives rather than searched for afterwards; both ways
// must find the same parts.
std::string DashLines(const char* status) {
  // Only the "--XYZ" lines and "--XYZ--" delimit parts. "a--XYZ" does not start with the dashes,
  // and "---" and "--XY" are not the boundary, so all three stay in the first part's body.
  return Crlf({status, "Content-Type: multipart/mixed; boundary=\"XYZ\"", "", "--XYZ",
               "Content-Type: text/plain", "", "a--XYZ", "---", "--XY", "--XYZ",
               "Content-Type: text/plain", "", "b", "--XYZ--", "."});
}

const std::string DashLinesEvents =
    "MailMessageHeader(\"\", \"\", \"\", \"\", \"\")\n"
    "MailMessageBody(\"Content-Type: text/plain\\r\\n\", \"a--XYZ\\r\\n---\\r\\n--XY\\r\\n\", \"\", 1)\n"
    "MailMessageBody(\"Content-Type: text/plain\\r\\n\", \"b\\r\\n\", \"\", 2)\n";

// A STAT count of 32768 is one past the largest 16-bit Integer and becomes an Error. In LIST, a
// line with no number or with a size too large is each reported and skipped, while extra words
// after the size are ignored. Dot-stuffed lines lose one leading dot, so the final "..." arrives
// as "..". A "-ERR" inside message text is just text. A refused DELE is still a PopMessage, not an
// Error.
const Scenario Scenarios[] = {
    {"STAT", STAT, 0, "+OK 2 320\r\n", "PopMessage(\"STAT\", 2, 320)\n"},
    {"STAT with more words", STAT, 0, "+OK 2 320 octets\r\n", "PopMessage(\"STAT\", 2, 320)\n"},
    {"STAT empty mailbox", STAT, 0, "+OK 0 0\r\n", "PopMessage(\"STAT\", 0, 0)\n"},
    {"STAT refused", STAT, 0, "-ERR not now\r\n", "Error(\"-ERR not now\\r\\n\")\n"},
    {"STAT without numbers", STAT, 0, "+OK mailbox\r\n", "Error(\"+OK mailbox\\r\\n\")\n"},
    {"STAT count beyond an Integer", STAT, 0, "+OK 32768 1\r\n",
     "Error(\"+OK 32768 1\\r\\n\")\n"},
    {"LIST", LIST, 0, Crlf({"+OK 2 messages (320 octets)", "1 120", "2 200", "."}),
     "PopMessage(\"LIST\", 1, 120)\nPopMessage(\"LIST\", 2, 200)\n"},
    {"LIST status ending in a full stop", LIST, 0, Crlf({"+OK scan listing follows.", "10 2048", "."}),
     "PopMessage(\"LIST\", 10, 2048)\n"},
    {"LIST empty", LIST, 0, Crlf({"+OK 0 messages", "."}), ""},
    {"LIST malformed lines are reported and skipped", LIST, 0,
     Crlf({"+OK", "1 120", "x 5", "3 99999999999", "4 10 extra", "."}),
     "PopMessage(\"LIST\", 1, 120)\nError(\"x 5\\r\\n\")\n"
     "Error(\"3 99999999999\\r\\n\")\nPopMessage(\"LIST\", 4, 10)\n"},
    {"LIST refused", LIST, 0, "-ERR no\r\n", "Error(\"-ERR no\\r\\n\")\n"},
    {"RETR multipart", RETR, 1, Example1,
     "MailMessageHeader(\"Alpha\", \"\", \"Beta\", \"6 Apr 1998 09:15:00 +0200\", \"Files\")\n"
     "MailMessageBody(\"Content-Type: text/plain\\r\\n\", \"Hello\\r\\n\", \"\", 1)\n"
     "MailMessageBody(\"Content-Type: text/plain; name=a.txt\\r\\n\", \"abc\\r\\n\", "
     "\"Content-Disposition: attachment; Filename=a.txt\\r\\n\", 2)\n"},
    {"RETR lines beginning with -- searched", RETR, 1, DashLines("+OK 180 octets"),
     DashLinesEvents},
    {"RETR lines beginning with -- noted", RETR, 1, DashLines("+OK 2000000 octets"),
     DashLinesEvents},
    {"RETR plain", RETR, 1, Example2,
     "MailMessageHeader(\"Alpha\", \"\", \"Beta\", \"6 Apr 1998 09:15:00 +0200\", \"Hi\")\n"
     "MailMessageBody(\"Text/Plain\", \"Hello\", \"\", 1)\n"},
    {"RETR dot-stuffed lines and -ERR in the text", RETR, 1,
     Crlf({"+OK", "Subject: dots", "", "..", "..leading", "-ERR is text", "...", "."}),
     "MailMessageHeader(\"\", \"\", \"\", \"\", \"dots\")\n"
     "MailMessageBody(\"Text/Plain\", \".\\r\\n.leading\\r\\n-ERR is text\\r\\n..\", \"\", 1)\n"},
    {"RETR headers only", RETR, 1, Crlf({"+OK", "Subject: x", "."}),
     "MailMessageHeader(\"\", \"\", \"\", \"\", \"x\")\n"
     "MailMessageBody(\"Text/Plain\", \"\", \"\", 1)\n"},
    {"RETR refused", RETR, 9, "-ERR no such message\r\n",
     "Error(\"-ERR no such message\\r\\n\")\n"},
    {"DELE", DELE, 1, "+OK message 1 deleted\r\n",
     "PopMessage(\"+OK message 1 deleted\\r\\n\", 0, 0)\n"},
    {"DELE refused is a message too", DELE, 1, "-ERR no such message\r\n",
     "PopMessage(\"-ERR no such message\\r\\n\", 0, 0)\n"},
    {"QUIT", QUIT, 0, "+OK Bye\r\n", "PopMessage(\"+OK Bye\\r\\n\", 0, 0)\n"},
};

TEST(Reception, RepliesWholeAndSplitAtEveryByte) {
  for (const Scenario& s : Scenarios) {
    SCOPED_TRACE(s.name);
    // A new Replay for each run means no buffered bytes or state carry from one feeding to the
    // next.
    EXPECT_EQ(Replay().Run(s.command, s.param, {s.reply}), s.events);
    const std::string_view reply = s.reply;
    for (std::size_t k = 1; k < reply.size(); ++k) {
      SCOPED_TRACE("split at " + std::to_string(k));
      // ASSERT ends the test at the first cut that fails, rather than reporting once for every
      // later byte.
      ASSERT_EQ(Replay().Run(s.command, s.param, {reply.substr(0, k), reply.substr(k)}),
                s.events);
    }
    std::vector<std::string_view> bytes;
    // Each element is one byte of the reply, fed as its own arrival.
    for (std::size_t k = 0; k < reply.size(); ++k) bytes.push_back(reply.substr(k, 1));
    EXPECT_EQ(Replay().Run(s.command, s.param, bytes), s.events) << "one byte at a time";
  }
}

TEST(Reception, MoreDashLinesThanAreNotedAreSearchedFor) {
  // Past the number noted, the parts are found by searching, as for a small message.
  std::string message = Crlf({"Content-Type: multipart/mixed; boundary=\"XYZ\"", "", "--XYZ", ""});
  // MaxKept + 1 lines of "--" fill what is noted and go one past it, so the last part's delimiter
  // comes after the noted lines run out.
  for (std::size_t i = 0; i <= NotedLines::MaxKept; ++i) message += "--\r\n";
  message += Crlf({"--XYZ", "", "last", "--XYZ--", "."});
  // With no announced size, the parts are found by searching; this result is the reference.
  const std::string small = Replay().Run(RETR, 1, {"+OK\r\n" + message});
  EXPECT_NE(small.find("MailMessageBody(\"\", \"last\\r\\n\", \"\", 2)"), std::string::npos)
      << small;
  const std::string large = "+OK 2000000 octets\r\n" + message;
  EXPECT_EQ(Replay().Run(RETR, 1, {large}), small);
  std::vector<std::string_view> pieces;
  // Cuts of 1460 bytes fall at arbitrary points inside the "--" lines and delimiters.
  for (std::size_t at = 0; at < large.size(); at += 1460)
    pieces.push_back(std::string_view(large).substr(at, 1460));
  EXPECT_EQ(Replay().Run(RETR, 1, pieces), small);
}

TEST(Reception, LargeMessagePartsCopiedWhileArrivingAreTheSame) {
  // A large multipart message has its parts copied while it arrives; the events must be those
  // of the same message announced small, whose parts are copied once it is complete, however
  // it is cut: delimiters and dot-stuffed lines split between arrivals, copies that ran past
  // a part's end.
  std::string message = Crlf({"Subject: big", "Content-Type: multipart/mixed; boundary=\"XYZ\"",
                              "", "--XYZ", "Content-Type: text/plain", "", "..first", "---",
                              "--XY"});
  // Three octet-stream parts of 6000 lines of 72 bytes each come to about 1.3 million bytes. This
  // matches the announced 1300000, which is past 1 MiB.
  for (int part = 0; part < 3; ++part) {
    message += Crlf({"--XYZ", "Content-Type: application/octet-stream", ""});
    for (int line = 0; line < 6000; ++line) {
      message += line % 997 == 0 ? ".." : "";
      // The letter shifts with the line and the part, so a byte copied into the wrong part would
      // change the events. Part 0 starts with 'A', part 1 with 'B'.
      message += std::string(70, static_cast<char>('A' + (line + part) % 26)) + "\r\n";
    }
  }
  message += Crlf({"--XYZ--", "."});
  const std::string small = Replay().Run(RETR, 1, {"+OK\r\n" + message});
  // Confirms that the reference holds the first octet-stream part with its dot unstuffed, so the
  // comparisons below are not between two empty results.
  ASSERT_NE(small.find("MailMessageBody(\"Content-Type: application/octet-stream\\r\\n\", \".AAA"),
            std::string::npos);
  const std::string large = "+OK 1300000 octets\r\n" + message;
  // One linear congruential sequence with a fixed start makes the random cuts the same on every
  // run.
  std::uint32_t seed = 7;
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1460}, std::size_t{4093},
                                  std::size_t{65536}, std::size_t{1}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    std::vector<std::string_view> arrivals;
    for (std::size_t at = 0; at < large.size();) {
      std::size_t n = piece;
      if (n == 1) {  // random cuts of 1 to 20,000 bytes
        seed = seed * 1103515245u + 12345u;
        // (seed >> 8) % 20000 lies in 0 to 19999, so cuts run from 1 to 20000 bytes; a piece of 0
        // means the whole reply at once.
        n = 1 + (seed >> 8) % 20000;
      } else if (n == 0) {
        n = large.size();
      }
      arrivals.push_back(std::string_view(large).substr(at, n));
      at += n;
    }
    EXPECT_EQ(Replay().Run(RETR, 1, arrivals), small);
  }
  // Cut into every delimiter line: after its first "-", the "-" that makes it a candidate
  // arrives later; after "--X", the copies run past their parts' ends.
  for (const std::size_t into : {1, 3}) {
    SCOPED_TRACE("cut " + std::to_string(into) + " bytes into the delimiters");
    std::vector<std::string_view> arrivals;
    std::size_t from = 0;
    // at + 2 is the start of each delimiter line. The cut lands `into` bytes inside it, and the
    // search resumes past the CR LF just found.
    for (std::size_t at = 0; (at = large.find("\r\n--XYZ", at)) != std::string::npos; at += 2) {
      arrivals.push_back(std::string_view(large).substr(from, at + 2 + into - from));
      from = at + 2 + into;
    }
    arrivals.push_back(std::string_view(large).substr(from));
    EXPECT_EQ(Replay().Run(RETR, 1, arrivals), small);
  }
}

TEST_F(ControlTest, EveryCompletedReplyFreesTheControl) {
  LogIn();
  // All scenarios run in turn on one logged-in control, so any reply that left a command, bytes or
  // a state behind would break the ones after it.
  for (const Scenario& s : Scenarios) {
    SCOPED_TRACE(s.name);
    control->Command(s.command, s.param);
    socket().Arrive(s.reply);
    EXPECT_EQ(PopState.CurCommand, CmdNone);
    EXPECT_EQ(PopState.RecvBuffer, "");
    EXPECT_EQ(PopState.ConnState, Ready);
  }
}

TEST_F(ControlTest, IncompleteRepliesOnlyAccumulate) {
  LogIn();
  control->Command(LIST);
  // The closing "." lacks its CR LF, so the listing is not yet complete and raises nothing.
  socket().Arrive("+OK 2 messages\r\n1 120\r\n2 200\r\n.");
  // While LIST's reply is pending, STAT is refused with "Not Connect".
  control->Command(STAT);
  ExpectTranscript("sent \"LIST\\r\\n\"\nError(\"Not Connect\")\n");
  // These two bytes complete the listing, and both entries are raised only now.
  socket().Arrive("\r\n");
  ExpectTranscript("PopMessage(\"LIST\", 1, 120)\nPopMessage(\"LIST\", 2, 200)\n");
}

TEST_F(ControlTest, TextNobodyAskedForIsDropped) {
  struct Case {
    const char* name;
    std::function<void()> before;  // brings the control to where the text arrives
    std::string_view text;
  };
  const Case cases[] = {
      {"idle after the login", [] {}, "+OK 99 99\r\n"},
      {"after a complete reply, in the same arrival",
       [this] {
         control->Command(DELE, 1);
         socket().Arrive("+OK deleted\r\n+OK 99 99\r\n");
       },
       ""},
      {"after the reply to QUIT",
       [this] {
         control->Command(QUIT);
         socket().Arrive("+OK bye\r\n");
       },
       "+OK 99 99\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogIn();
    c.before();
    // An empty text means the case's own arrival already carried the extra line.
    if (!c.text.empty()) socket().Arrive(c.text);
    EXPECT_EQ(PopState.RecvBuffer, "");
    // After QUIT the control is no longer Ready. Otherwise, STAT's events must show "1 1", not the
    // dropped "99 99".
    if (PopState.ConnState == Ready) {
      t.Clear();
      control->Command(STAT);
      socket().Arrive("+OK 1 1\r\n");
      ExpectTranscript("sent \"STAT\\r\\n\"\nPopMessage(\"STAT\", 1, 1)\n");
    }
    control->CloseConnection();
  }
  // After the last case's CloseConnection the control is closed, and text arriving then is not
  // buffered either.
  socket().Arrive("+OK 99 99\r\n");  // while closed
  EXPECT_EQ(PopState.RecvBuffer, "");
}

// --- Login ---

TEST(Login, EachLineGoesOutAfterTheOkBeforeIt) {
  struct Case {
    const char* name;
    std::vector<std::string_view> replies;  // one arrival each, after what the control sent
    const char* transcript;
    std::int16_t state;
  };
  const Case cases[] = {
      {"logged in",
       {"+OK ready\r\n", "+OK\r\n", "+OK maildrop has 2 messages (320 octets)\r\n"},
       "sent \"USER u\\r\\n\"\nsent \"PASS p\\r\\n\"\nPopMessage(\"Connected \", -1, -1)\n", Ready},
      {"a reply with no word of messages still logs in", {"+OK\r\n", "+OK\r\n", "+OK 1 message\r\n"},
       "sent \"USER u\\r\\n\"\nsent \"PASS p\\r\\n\"\nPopMessage(\"Connected \", -1, -1)\n", Ready},
      {"nothing goes out before the greeting is complete", {"+OK read"}, "", Authorizing},
      {"the reply to PASS not yet complete", {"+OK\r\n", "+OK\r\n", "+OK"},
       "sent \"USER u\\r\\n\"\nsent \"PASS p\\r\\n\"\n", Authorizing},
      {"greeting refused", {"-ERR go away\r\n"},
       "Error(\"-ERR go away\\r\\n\")\nsent \"QUIT\\r\\n\"\nclose\n", Closed},
      {"a greeting of another protocol gets no password", {"220 smtp.example.com ESMTP\r\n"},
       "Error(\"220 smtp.example.com ESMTP\\r\\n\")\nsent \"QUIT\\r\\n\"\nclose\n", Closed},
      {"user refused: the password is never sent", {"+OK\r\n", "-ERR unknown user\r\n"},
       "sent \"USER u\\r\\n\"\nError(\"-ERR unknown user\\r\\n\")\nsent \"QUIT\\r\\n\"\nclose\n",
       Closed},
      {"password refused",
       {"+OK hi\r\n", "+OK\r\n", "-ERR [AUTH] Authentication failed.\r\n"},
       "sent \"USER u\\r\\n\"\nsent \"PASS p\\r\\n\"\n"
       "Error(\"-ERR [AUTH] Authentication failed.\\r\\n\")\nsent \"QUIT\\r\\n\"\nclose\n",
       Closed},
      {"reply to PASS not a status", {"+OK\r\n", "+OK\r\n", "hello\r\n"},
       "sent \"USER u\\r\\n\"\nsent \"PASS p\\r\\n\"\nError(\"hello\\r\\n\")\n"
       "sent \"QUIT\\r\\n\"\nclose\n",
       Closed},
      {"lines sent ahead of what they answer are not taken as replies",
       {"+OK\r\n+OK\r\n+OK\r\n", "+OK\r\n-ERR no\r\n"},
       "sent \"USER u\\r\\n\"\nsent \"PASS p\\r\\n\"\n", Authorizing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transcript t;
    FakeComponents components(t);
    RecordingSite site(t);
    // Each case builds its own control, so the shared records are reset here just as Replay resets
    // them.
    PopState = PopStateRecord{};
    Progress = ReplyProgress{};
    Pop3Mail* control = Pop3Mail::Create(components);
    control->SetSite(&site);
    control->User("u");
    control->Password("p");
    control->PopServer("h");
    control->PopConnect();
    // Accepting before the clear keeps the connect lines out of the compared transcript.
    components.sockets.back()->Accept();
    t.Clear();
    for (const auto a : c.replies) components.sockets.back()->Arrive(a);
    EXPECT_EQ(t.Text(), c.transcript);
    EXPECT_EQ(PopState.ConnState, c.state);
    // A login still in progress may hold part of a reply, so the buffer is checked only when the
    // login has ended.
    if (c.state != Authorizing) {
      EXPECT_EQ(PopState.RecvBuffer, "");
    }
    site.onEvent = nullptr;
    control->Release();
  }
}

// --- Callbacks from inside events ---

TEST_F(ControlTest, CommandFromTheLoginEventIsAccepted) {
  control->User("u");
  control->Password("p");
  control->PopServer("h");
  control->PopConnect();
  socket().Accept();
  socket().Arrive("+OK\r\n");
  socket().Arrive("+OK\r\n");
  // The greeting and USER's reply have arrived; the third arrival finishes the login, and a
  // Command from the "Connected" PopMessage handler is sent at once.
  site.onEvent = [&](const std::string& name, auto) {
    if (name == "PopMessage") control->Command(STAT);
  };
  t.Clear();
  socket().Arrive("+OK\r\n");
  ExpectTranscript("PopMessage(\"Connected \", -1, -1)\nsent \"STAT\\r\\n\"\n");
}

TEST_F(ControlTest, CommandFromAResultEventIsRefused) {
  LogIn();
  site.onEvent = [&](const std::string& name, auto) {
    // Skipping Error keeps the refusal's own Error event from calling Command again.
    if (name != "Error") control->Command(STAT);
  };
  control->Command(LIST);
  socket().Arrive("+OK\r\n1 1\r\n.\r\n");
  // Each result event, ReceiveMeter included, has its Command refused with an Error directly after
  // it.
  ExpectTranscript("sent \"LIST\\r\\n\"\nPopMessage(\"LIST\", 1, 1)\nError(\"Not Connect\")\n");
  control->Command(RETR, 1);
  socket().Arrive(Example2);
  ExpectTranscript(
      "sent \"RETR 1\\r\\n\"\nReceiveMeter(" + std::to_string(Example2.size()) +
      ")\nError(\"Not Connect\")\n"
      "MailMessageHeader(\"Alpha\", \"\", \"Beta\", \"6 Apr 1998 09:15:00 +0200\", \"Hi\")\n"
      "Error(\"Not Connect\")\nMailMessageBody(\"Text/Plain\", \"Hello\", \"\", 1)\n"
      "Error(\"Not Connect\")\n");
}

TEST_F(ControlTest, HandlersWritingEventArgumentsChangeNothing) {
  LogIn();
  // ReceiveMeter is skipped because a value written into its argument becomes the byte count, as
  // the last test shows.
  site.onEvent = [&](const std::string& name, std::span<platform::Variant> args) {
    for (auto& a : args) {
      if (name != "ReceiveMeter") (void)a.Assign(platform::Variant::Long(7));
    }
  };
  control->Command(RETR, 1);
  socket().Arrive(Example1);
  // The attachment's Content-Disposition and part number 2 reach the transcript unchanged despite
  // the writes.
  EXPECT_NE(t.Text().find("\"abc\\r\\n\", \"Content-Disposition: attachment; Filename=a.txt\\r\\n\", 2)"),
            std::string::npos)
      << t.Text();
}

TEST_F(ControlTest, ServerCloseDuringARetrievalThenReconnect) {
  LogIn();
  control->Command(RETR, 1);
  socket().Arrive("+OK\r\nFrom: a\r\n");
  // The server closes in the middle of the message; the state must be Closed so that PopConnect
  // can start again.
  socket().PeerClose();
  EXPECT_EQ(PopState.ConnState, Closed);
  t.Clear();
  control->PopConnect();
  ServerLogin(socket());
  control->Command(STAT);
  socket().Arrive("+OK 1 5\r\n");
  ExpectTranscript(
      "connect 127.0.0.1:110\nsent \"USER alice\\r\\n\"\nsent \"PASS secret\\r\\n\"\n"
      "PopMessage(\"Connected \", -1, -1)\nsent \"STAT\\r\\n\"\nPopMessage(\"STAT\", 1, 5)\n");
}

// --- Limits ---

TEST_F(ControlTest, OverlongStatusAndListingLinesEndTheReply) {
  const std::string kib64(64 * 1024, 'x');
  struct Case {
    const char* name;
    std::int16_t command;  // CmdNone: the text is the greeting
    std::string reply;
    const char* outcome;  // what follows the command's own lines
  };
  const std::string tooLong =
      "Error(\"Reply too long\")\nsent \"QUIT\\r\\n\"\nclose\n";
  // "+OK" plus 65533 x's is a 65536-byte greeting before CR LF and passes. Plus 65534 is one byte
  // over and fails. Every status or listing line padded with 64 KiB is over the limit.
  const Case cases[] = {
      {"greeting of 64 KiB", CmdNone, "+OK" + kib64.substr(3) + "\r\n", "sent \"USER alice\\r\\n\"\n"},
      {"greeting one byte longer", CmdNone, "+OK" + kib64.substr(2) + "\r\n", tooLong.c_str()},
      {"greeting that never ends", CmdNone, "+OK" + kib64 + kib64, tooLong.c_str()},
      {"STAT line", STAT, "+OK 1 1 " + kib64 + "\r\n", tooLong.c_str()},
      {"LIST status line", LIST, "+OK " + kib64 + "\r\n1 1\r\n.\r\n", tooLong.c_str()},
      {"listing line", LIST, "+OK\r\n1 1 " + kib64 + "\r\n.\r\n", tooLong.c_str()},
      {"listing line that never ends", LIST, "+OK\r\n1 1 " + kib64 + kib64, tooLong.c_str()},
      {"RETR status line", RETR, "+OK " + kib64 + "\r\nSubject: a\r\n\r\nb\r\n.\r\n",
       tooLong.c_str()},
      {"DELE reply", DELE, "+OK " + kib64 + "\r\n", tooLong.c_str()},
      {"message lines may be long", RETR,
       "+OK\r\nSubject: a\r\n\r\n" + std::string(1 << 20, 'm') + "\r\n.\r\n",
       "MailMessageHeader(\"\", \"\", \"\", \"\", \"a\")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control->User("alice");
    control->Password("secret");
    control->PopServer("h");
    control->PopConnect();
    socket().Accept();
    // Three "+OK" arrivals complete the login before the command; parameter 1 goes to every
    // command.
    if (c.command != CmdNone) {
      socket().Arrive("+OK\r\n");
      socket().Arrive("+OK\r\n");
      socket().Arrive("+OK\r\n");
      control->Command(c.command, 1);
    }
    t.Clear();
    // Feeding stops once the control has closed, so the text of a never-ending line is not fed
    // after the close.
    for (std::size_t at = 0; at < c.reply.size() && socket().Connected(); at += 4096) {
      socket().Arrive(std::string_view(c.reply).substr(at, 4096));
    }
    std::string events;
    for (const auto& line : t.lines) {
      // The body of the 1 MiB message line is left out, and meter counts vary with the 4096-byte
      // cuts.
      if (line.rfind("ReceiveMeter(", 0) != 0 && line.rfind("MailMessageBody(", 0) != 0) {
        events += line + "\n";
      }
    }
    EXPECT_EQ(events, c.outcome);
    // After an overlong line the buffer gives back its memory, not only its contents.
    EXPECT_LE(PopState.RecvBuffer.capacity(), 64u * 1024) << "the buffer's memory is handed back";
    EXPECT_EQ(PopState.CurCommand, CmdNone);
    if (PopState.ConnState != Closed) control->CloseConnection();
    t.Clear();
  }
}

TEST_F(ControlTest, AMessageReplyPastOneGibibyteEndsTheRetrieval) {
  LogIn();
  control->Command(RETR, 1);
  // The chunk grows to 16 lines of 1 MiB plus CR LF, about 16 MiB per arrival.
  std::string chunk;
  while (chunk.size() < (16u << 20)) chunk += std::string(1 << 20, 'm') + "\r\n";
  socket().Arrive("+OK\r\nSubject: big\r\n\r\n");
  std::size_t total = 0;
  while (socket().Connected() && total < (1u << 30) + chunk.size()) {
    socket().Arrive(chunk);
    total += chunk.size();
  }
  EXPECT_GT(total, 1u << 30);
  // The reply is ended within the chunk that takes it past 1 GiB.
  EXPECT_LT(total, (1u << 30) + chunk.size() + 1) << "not cut off once past 1 GiB";
  EXPECT_EQ(t.lines.back(), "close");
  // Two more lines follow the Error, the last being the close.
  EXPECT_EQ(t.lines[t.lines.size() - 3], "Error(\"Reply too long\")");
  // The buffer's capacity returns to that of an empty string.
  EXPECT_EQ(PopState.RecvBuffer.capacity(), std::string().capacity());
}

TEST_F(ControlTest, NoMemoryForAReplyEndsItAndClosesTheConnection) {
  struct Case {
    const char* name;
    std::int16_t command;  // CmdNone: during the login
  };
  for (const Case& c : {Case{"login", CmdNone}, Case{"RETR", RETR}, Case{"LIST", LIST}}) {
    SCOPED_TRACE(c.name);
    control->User("alice");
    control->Password("secret");
    control->PopServer("h");
    control->PopConnect();
    if (c.command == CmdNone) {
      socket().Accept();
      socket().Arrive("+OK\r\n");
    } else {
      ServerLogin(socket());
      control->Command(c.command, 1);
      socket().Arrive("+OK\r\nfirst\r\n");
    }
    t.Clear();
    // Reads fail only for this one arrival, as when no memory is left for the reply.
    socket().failReads = true;
    socket().Arrive("more\r\n");
    socket().failReads = false;
    std::string events;
    for (const auto& line : t.lines) {
      if (line.rfind("ReceiveMeter(", 0) != 0) events += line + "\n";
    }
    EXPECT_EQ(events, "Error(\"Out of memory\")\nsent \"QUIT\\r\\n\"\nclose\n");
    EXPECT_EQ(PopState.ConnState, Closed);
    EXPECT_EQ(PopState.CurCommand, CmdNone);
    EXPECT_EQ(PopState.RecvBuffer, "");
    t.Clear();
    // The next connection is taken as usual.
    control->PopConnect();
    ServerLogin(socket());
    control->Command(STAT);
    socket().Arrive("+OK 1 2\r\n");
    EXPECT_EQ(t.lines.back(), "PopMessage(\"STAT\", 1, 2)") << t.Text();
    control->CloseConnection();
    t.Clear();
  }
}

// --- Byte count ---

TEST_F(ControlTest, ReceiveMeterCountsEachArrivalBeforeItsCompletion) {
  LogIn();
  control->Command(RETR, 1);
  // "+OK\r\n" plus 995 bytes whose last two are CR LF makes 1000 bytes.
  std::string first = "+OK\r\n" + std::string(995, 'x');
  first.replace(first.size() - 2, 2, "\r\n");
  // 495 y's, CR LF and the 3-byte dot line make 500 bytes, for 1500 in all.
  std::string second = std::string(495, 'y') + "\r\n.\r\n";
  t.Clear();
  socket().Arrive(first);
  socket().Arrive(second);
  ASSERT_GE(t.lines.size(), 3u);
  // The counts are cumulative, and the second one is raised before the events of the message that
  // this arrival completes.
  EXPECT_EQ(t.lines[0], "ReceiveMeter(1000)");
  EXPECT_EQ(t.lines[1], "ReceiveMeter(1500)");
  EXPECT_EQ(t.lines[2].rfind("MailMessageHeader(", 0), 0u);
  // The count goes back to zero once the reply is complete.
  EXPECT_EQ(PopState.ReceivedCount, 0);
}

TEST_F(ControlTest, AValueStoredIntoBytesReceivedBecomesTheCount) {
  LogIn();
  site.onEvent = [&](const std::string& name, std::span<platform::Variant> args) {
    // Only the first count, 5 for "+OK\r\n", is under 100; the handler stores 2147483642 in its
    // place.
    if (name == "ReceiveMeter" && args[0].AsLong() < 100) {
      (void)args[0].Assign(platform::Variant::Long(INT32_MAX - 5));
    }
  };
  control->Command(RETR, 1);
  t.Clear();
  socket().Arrive("+OK\r\n");
  socket().Arrive("0123456789");
  socket().Arrive("0123456789");
  // 2147483642 plus the next 10 bytes would be 2147483652, past INT32_MAX, so the count stays at
  // 2147483647. The first line shows 5 as raised, before the handler's write.
  EXPECT_EQ(t.Text(),
            "ReceiveMeter(5)\nReceiveMeter(2147483647)\nReceiveMeter(2147483647)\n")
      << "the count stops at the largest Long";
}

}  // namespace
}  // namespace mirvo::testing
