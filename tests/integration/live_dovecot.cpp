// SPDX-License-Identifier: MIT
// The control against a real Dovecot: login, refusal, STAT, LIST, every corpus message
// retrieved and checked against its expected events, DELE, QUIT and the server's close.
#include <gtest/gtest.h>

#include <QThread>

#include <fstream>
#include <numeric>
#include <set>

#include "tests/integration/LiveHost.h"

namespace live {
namespace {

using platform::Variant;

// Used for every wait on the server in these tests, three times the Host's default of 10000 ms.
constexpr int Slow = 30000;  // the first session of a fresh mailbox builds its indexes

// DeleteQuitAndTheServersClose expects carol's mailbox to start with as many messages as the
// corpus lists, and it leaves one fewer.
class DovecotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp skips the test body.
    ASSERT_TRUE(ReadDovecot(server)) << "the Dovecot fixture did not start";
    corpusDir = MIRVO_TEST_CORPUS;
  }

  // The Take before PopConnect drops the "changed" lines from the four Sets, so "Connected" must
  // be the only line. These ASSERTs return only from LogIn; the caller's test goes on after a
  // refused login.
  void LogIn(Host& host, const char* user, const char* password) {
    host.Set("User", Variant::String(user));
    host.Set("Password", Variant::String(password));
    host.Set("PopServer", Variant::String("127.0.0.1"));
    host.Set("PopPort", Variant::Long(server.port));
    (void)host.Take();
    host.Call("PopConnect");
    ASSERT_TRUE(host.WaitFor("PopMessage(", 1, Slow));
    ASSERT_EQ(host.Take(), std::vector<std::string>{"PopMessage(\"Connected \", -1, -1)"});
  }

  // The message files in mailbox order; the generated ones are in the server's folder.
  std::vector<std::string> ExpectedFiles() {
    const std::string generated = " (generated)";
    std::vector<std::string> out;
    // ORDER names one file per line in mailbox order, and empty lines are skipped. "big
    // (generated)" becomes server.dir + "/big.expected". Any other name loses everything from its
    // last dot, so "02-multipart.msg" would give corpusDir + "/02-multipart.expected". A name
    // without a dot is kept whole.
    for (const auto& name : ReadLines(corpusDir + "/ORDER")) {
      if (name.ends_with(generated)) {
        out.push_back(server.dir + "/" + name.substr(0, name.size() - generated.size()) +
                      ".expected");
      } else if (!name.empty()) {
        out.push_back(corpusDir + "/" + name.substr(0, name.rfind('.')) + ".expected");
      }
    }
    return out;
  }

  Dovecot server;
  std::string corpusDir;
};

TEST_F(DovecotTest, StatAndListAgree) {
  Host host;
  LogIn(host, "alice", "secret");
  const std::size_t messages = ExpectedFiles().size();
  // Command 0 raises one STAT line whose two numbers are the message count and total octets.
  // sscanf must fill both.
  host.Call("Command", {Variant::Long(0)});
  ASSERT_TRUE(host.WaitFor("PopMessage(", 1, Slow));
  const auto stat = host.Take();
  ASSERT_EQ(stat.size(), 1u);
  int count = 0;
  long long size = 0;
  ASSERT_EQ(std::sscanf(stat[0].c_str(), "PopMessage(\"STAT\", %d, %lld)", &count, &size), 2)
      << stat[0];
  EXPECT_EQ(static_cast<std::size_t>(count), messages);

  host.Call("Command", {Variant::Long(2)});
  // Command 2 raises one LIST line per message, numbered 1 upward. The Pump catches any extra line
  // before the size check, and the octets must add up to STAT's size.
  ASSERT_TRUE(host.WaitFor("PopMessage(", messages, Slow));
  host.Pump(200);
  const auto list = host.Take();
  ASSERT_EQ(list.size(), messages);
  long long total = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    int number = 0;
    long long bytes = 0;
    ASSERT_EQ(std::sscanf(list[i].c_str(), "PopMessage(\"LIST\", %d, %lld)", &number, &bytes), 2)
        << list[i];
    EXPECT_EQ(number, static_cast<int>(i + 1));
    total += bytes;
  }
  EXPECT_EQ(total, size);
}

// files[i] is checked against message i + 1. ExpectRetrieved's ASSERTs return only from that
// helper, so HasFatalFailure ends the loop at the first fatal failure.
TEST_F(DovecotTest, EveryMessageRetrievedAsExpected) {
  Host host;
  LogIn(host, "alice", "secret");
  const auto files = ExpectedFiles();
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    ExpectRetrieved(host, static_cast<int>(i + 1), files[i], Slow);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Dovecot announces PIPELINING, so the whole mailbox goes out in one window of RETRs; the
// events are those of one RETR after another, and one CommandComplete ends the batch.
TEST_F(DovecotTest, RetrieveMessagesGivesEveryMessageInOrder) {
  Host host;
  // The flag is set before LogIn. The expected transcript is every file's lines joined in order,
  // followed by a single CommandComplete(1, 0).
  host.recordCommandComplete = true;
  LogIn(host, "alice", "secret");
  const auto files = ExpectedFiles();
  std::vector<std::string> expected;
  for (const auto& file : files) {
    auto lines = ReadLines(file);
    expected.insert(expected.end(), lines.begin(), lines.end());
  }
  const auto count = static_cast<std::int32_t>(files.size());
  expected.push_back("CommandComplete(1, 0)");
  // Both bounds are included: (1, count) asks for the whole mailbox. Below, (count + 1, count + 2)
  // names two missing messages, which is why two Errors come before the completion.
  host.Call("RetrieveMessages", {Variant::Long(1), Variant::Long(count)});
  ASSERT_TRUE(host.WaitFor("CommandComplete(", 1, Slow));
  std::size_t meters = 0;
  ExpectSameEvents(host.TakeEvents(&meters), expected);
  EXPECT_GE(meters, 1u);

  // A message the mailbox does not have: its "-ERR" is an Error, the batch goes on and ends
  // with the outcome of a refusal.
  host.Call("RetrieveMessages", {Variant::Long(count + 1), Variant::Long(count + 2)});
  ASSERT_TRUE(host.WaitFor("CommandComplete(", 1, Slow));
  const auto refused = host.TakeEvents(&meters);
  // meters keeps adding across both batches; only the refusal's event lines are checked.
  ASSERT_EQ(refused.size(), 3u) << ::testing::PrintToString(refused);
  EXPECT_EQ(refused[0].rfind("Error(\"-ERR", 0), 0u) << refused[0];
  EXPECT_EQ(refused[1].rfind("Error(\"-ERR", 0), 0u) << refused[1];
  EXPECT_EQ(refused[2], "CommandComplete(1, 1)");
}

// LogIn is not used because it asserts a successful login.
TEST_F(DovecotTest, RefusedLoginIsReportedAndClosed) {
  Host host;
  host.Set("User", Variant::String("bob"));
  host.Set("Password", Variant::String("wrong"));
  host.Set("PopServer", Variant::String("127.0.0.1"));
  host.Set("PopPort", Variant::Long(server.port));
  (void)host.Take();
  host.Call("PopConnect");
  ASSERT_TRUE(host.WaitFor("Error(", 1, Slow));
  const auto lines = host.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Error(\"-ERR ", 0), 0u) << lines[0];
  // The expected text is the escaped form \r\n, so the server's line end reaches the Error
  // undropped.
  EXPECT_NE(lines[0].find("\\r\\n\")"), std::string::npos) << "the line keeps its CR LF";
  host.Call("CloseConnection");
  // After a refused login, CloseConnection only reports "Not Connected".
  EXPECT_EQ(host.Take(), std::vector<std::string>{"Error(\"Not Connected\")"});
}

// No Take between the commands, so the third PopMessage wait counts both DELE replies plus the
// QUIT reply. Command 1 for message 999 raises an Error, not a PopMessage.
TEST_F(DovecotTest, DeleteQuitAndTheServersClose) {
  Host host;
  LogIn(host, "carol", "s3cret");
  host.Call("Command", {Variant::Long(3), Variant::Long(1)});
  ASSERT_TRUE(host.WaitFor("PopMessage(", 1, Slow));
  host.Call("Command", {Variant::Long(3), Variant::Long(1)});
  ASSERT_TRUE(host.WaitFor("PopMessage(", 2, Slow));
  host.Call("Command", {Variant::Long(1), Variant::Long(999)});
  ASSERT_TRUE(host.WaitFor("Error(", 1, Slow));
  host.Call("Command", {Variant::Long(4)});
  ASSERT_TRUE(host.WaitFor("PopMessage(", 3, Slow));
  host.Pump(500);  // the server closes after its reply
  const auto lines = host.TakeEvents();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("PopMessage(\"+OK", 0), 0u) << lines[0];
  // The second DELE of message 1 is answered with -ERR, yet arrives as a PopMessage, not an Error.
  EXPECT_EQ(lines[1].rfind("PopMessage(\"-ERR", 0), 0u) << "a deleted message: " << lines[1];
  EXPECT_EQ(lines[2].rfind("Error(\"-ERR", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("PopMessage(\"+OK", 0), 0u) << lines[3];
  for (const auto& l : {lines[0], lines[1], lines[3]}) {
    // Each PopMessage reply ends with the reply's CR LF and two zero numbers.
    EXPECT_NE(l.find("\\r\\n\", 0, 0)"), std::string::npos) << l;
  }
  host.Call("Command", {Variant::Long(0)});
  host.Call("CloseConnection");
  // Once the server has closed, Command 0 and CloseConnection each raise one Error line with the
  // texts shown.
  EXPECT_EQ(host.Take(),
            (std::vector<std::string>{"Error(\"Not Connect\")", "Error(\"Not Connected\")"}));

  // The deletion was committed at QUIT.
  Host again;
  LogIn(again, "carol", "s3cret");
  again.Call("Command", {Variant::Long(0)});
  ASSERT_TRUE(again.WaitFor("PopMessage(", 1, Slow));
  int count = 0;
  long long size = 0;
  const auto stat = again.Take();
  ASSERT_EQ(std::sscanf(stat.at(0).c_str(), "PopMessage(\"STAT\", %d, %lld)", &count, &size), 2);
  EXPECT_EQ(static_cast<std::size_t>(count), ExpectedFiles().size() - 1);
}

// Issues a command and returns what it raised up to its CommandComplete, which comes last;
// ReceiveMeter is left out and counted into `meters` when given.
std::vector<std::string> Issue(Host& host, std::int32_t command, std::int32_t param = 0,
                             std::size_t* meters = nullptr) {
  // The flag stays on for the host afterwards. EXPECT_TRUE lets a time-out still return whatever
  // arrived, for the caller's comparison to report.
  host.recordCommandComplete = true;
  (void)host.Take();
  host.Call("Command", {Variant::Long(command), Variant::Long(param)});
  EXPECT_TRUE(host.WaitFor("CommandComplete(", 1, Slow)) << ::testing::PrintToString(host.lines);
  return host.TakeEvents(meters);
}

// The line CommandComplete ends a command with.
std::string Complete(std::int32_t command, int outcome) {
  // Complete(5, 1) gives "CommandComplete(5, 1)". In these tests, outcome 0 follows successful
  // replies and 1 follows a refusal.
  return "CommandComplete(" + std::to_string(command) + ", " + std::to_string(outcome) + ")";
}

TEST_F(DovecotTest, UidlOfEveryMessageAndOfOne) {
  Host host;
  LogIn(host, "alice", "secret");
  const std::size_t messages = ExpectedFiles().size();
  // Command 5 without a number gives one MessageUid per message plus the completion.
  auto listing = Issue(host, 5);
  ASSERT_EQ(listing.size(), messages + 1) << ::testing::PrintToString(listing);
  EXPECT_EQ(listing.back(), Complete(5, 0));
  listing.pop_back();
  std::set<std::string> uids;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    int number = 0;
    char uid[80] = {};
    ASSERT_EQ(std::sscanf(listing[i].c_str(), "MessageUid(%d, \"%70[^\"]\")", &number, uid), 2)
        << listing[i];
    EXPECT_EQ(number, static_cast<int>(i + 1)) << "in the server's order";
    // sscanf reads at most 70 characters of uid. Rebuilding the whole line shows the uid was not
    // cut short and nothing trails it.
    EXPECT_EQ(listing[i], "MessageUid(" + std::to_string(number) + ", \"" + uid + "\")");
    uids.insert(uid);
  }
  EXPECT_EQ(uids.size(), messages) << "every message has its own";

  // Asking for message 3 alone must repeat the listing's third line; 99 is outside the mailbox.
  EXPECT_EQ(Issue(host, 5, 3), (std::vector<std::string>{listing.at(2), Complete(5, 0)}));
  EXPECT_EQ(Issue(host, 5, 99),
            (std::vector<std::string>{"Error(\"-ERR There's no message 99.\\r\\n\")",
                                      Complete(5, 1)}));
}

TEST_F(DovecotTest, TopOfAMultipartMessage) {
  // Message 2: multipart/mixed with a preamble, a text part and an attachment.
  const auto retr = ReadLines(corpusDir + "/02-multipart.expected");
  ASSERT_EQ(retr.size(), 3u);
  struct Case {
    const char* name;
    std::int32_t lines;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"headers only: no part", 0, {retr[0], Complete(6, 0)}},
      // The preamble, its empty line, and the first delimiter with nothing after it.
      {"three lines: an empty first part", 3,
       {retr[0], "MailMessageBody(\"\", \"\", \"\", 1)", Complete(6, 0)}},
      // Up to the end of the text part: that part as RETR reports it.
      {"twelve lines: the text part whole", 12, {retr[0], retr[1], Complete(6, 0)}},
  };
  Host host;
  LogIn(host, "alice", "secret");
  // The cases share one session, and TopLines is set anew before each Command 6 on message 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.Set("TopLines", Variant::Long(c.lines));
    std::size_t meters = 0;
    EXPECT_EQ(Issue(host, 6, 2, &meters), c.events);
    EXPECT_GE(meters, 1u);
  }
  EXPECT_EQ(Issue(host, 6, 99),
            (std::vector<std::string>{"Error(\"-ERR There's no message 99.\\r\\n\")",
                                      Complete(6, 1)}));
}

TEST_F(DovecotTest, NoopAndCapa) {
  Host host;
  LogIn(host, "alice", "secret");
  // Command 7 answers with a bare +OK and zero numbers.
  EXPECT_EQ(Issue(host, 7),
            (std::vector<std::string>{"PopMessage(\"+OK\\r\\n\", 0, 0)", Complete(7, 0)}));
  // What Dovecot offers once logged in.
  const std::vector<std::string> capabilities = {
      "PopMessage(\"CAPA\\r\\n\", 0, 0)",       "PopMessage(\"TOP\\r\\n\", 0, 0)",
      "PopMessage(\"UIDL\\r\\n\", 0, 0)",       "PopMessage(\"RESP-CODES\\r\\n\", 0, 0)",
      "PopMessage(\"PIPELINING\\r\\n\", 0, 0)", "PopMessage(\"AUTH-RESP-CODE\\r\\n\", 0, 0)",
      Complete(9, 0),
  };
  // Command 9 raises one PopMessage per capability line, in the order listed here, then its
  // completion.
  EXPECT_EQ(Issue(host, 9), capabilities);
}

TEST_F(DovecotTest, RsetUndoesADeleteForGood) {
  Host host;
  // dave's account is used here alone, so its STAT and UIDL can be compared across sessions.
  LogIn(host, "dave", "d4ve");
  const auto stat = Issue(host, 0);
  ASSERT_EQ(stat.size(), 2u);
  ASSERT_EQ(stat[0].rfind("PopMessage(\"STAT\", ", 0), 0u) << stat[0];
  const auto before = Issue(host, 5, 1);
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(before[0].rfind("MessageUid(1, ", 0), 0u) << before[0];
  EXPECT_EQ(Issue(host, 3, 1),
            (std::vector<std::string>{"PopMessage(\"+OK Marked to be deleted.\\r\\n\", 0, 0)",
                                      Complete(3, 0)}));
  // After command 3 marks message 1, its UIDL is refused until command 8 answers +OK.
  EXPECT_EQ(Issue(host, 5, 1),
            (std::vector<std::string>{"Error(\"-ERR Message is deleted.\\r\\n\")",
                                      Complete(5, 1)}));
  EXPECT_EQ(Issue(host, 8),
            (std::vector<std::string>{"PopMessage(\"+OK\\r\\n\", 0, 0)", Complete(8, 0)}));
  EXPECT_EQ(Issue(host, 4),
            (std::vector<std::string>{"PopMessage(\"+OK Logging out.\\r\\n\", 0, 0)",
                                      Complete(4, 0)}));
  host.Pump(300);  // the server closes after its reply

  // A new session: the message was never deleted.
  LogIn(host, "dave", "d4ve");
  // LogIn reuses the same Host after the server's close. The first UIDL and STAT lines must match
  // those of the first session.
  EXPECT_EQ(Issue(host, 5, 1), before);
  EXPECT_EQ(Issue(host, 0), stat) << "as many messages and octets as before";
}

}  // namespace
}  // namespace live

namespace live {
namespace {

// The logins Dovecot reported as "user=<USER>, method=..." since `from` bytes of its log.
std::vector<std::string> LoggedMethods(const std::string& log, std::size_t from,
                                       const std::string& user) {
  // seekg to `from` skips log lines written before this attempt. The method is the text after
  // "method=" up to the next comma, or to the line's end: "method=PLAIN, ..." gives "PLAIN".
  std::ifstream in(log, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::vector<std::string> methods;
  const std::string key = "Login: user=<" + user + ">, method=";
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + key.size());
    methods.push_back(rest.substr(0, rest.find(',')));
  }
  return methods;
}

// std::ios::ate opens at the end, so tellg is the size. A missing log gives 0, and reading then
// starts from the top.
std::size_t FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<std::size_t>(in.tellg()) : 0;
}

// Every mechanism but the token ones against a Dovecot that offers them all, over plain text;
// Dovecot's log names the mechanism each login used. ivan's account is these tests' alone.
TEST(DovecotLogins, EveryMechanismAndTheAutomaticChoice) {
  Dovecot server;
  ASSERT_TRUE(ReadDovecot(server)) << "the Dovecot fixture did not start";
  const std::string log = server.dir + "/dovecot.log";
  struct Case {
    const char* name;
    std::int16_t authMethod;
    const char* method;  // as Dovecot logs it
    bool utf8Mode = false;
  };
  // authMethod holds the control's own numbers. Automatic (9) must pick SCRAM-SHA-256 here, and
  // asking for UTF8 must not change the mechanism chosen.
  const Case cases[] = {
      {"USER/PASS", 0, "PLAIN"},
      {"PLAIN", 1, "PLAIN"},
      {"APOP", 3, "APOP"},
      {"CRAM-MD5", 4, "CRAM-MD5"},
      {"SCRAM-SHA-256", 5, "SCRAM-SHA-256"},
      {"SCRAM-SHA-1", 6, "SCRAM-SHA-1"},
      {"LOGIN", 8, "LOGIN"},
      {"automatic", 9, "SCRAM-SHA-256"},
      {"automatic with UTF8 asked for", 9, "SCRAM-SHA-256", true},
      {"USER/PASS with UTF8 asked for", 0, "PLAIN", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is tried with the right password, then the wrong one. The wrong one expects just
    // the AUTH failure and skips the log check.
    for (const char* password : {"1van", "wrong"}) {
      SCOPED_TRACE(password);
      const std::size_t before = FileSize(log);
      Host host;
      host.Set("User", Variant::String("ivan"));
      host.Set("Password", Variant::String(password));
      host.Set("PopServer", Variant::String("127.0.0.1"));
      host.Set("PopPort", Variant::Long(server.port));
      host.Set("AuthMethod", Variant::Integer(c.authMethod));
      host.Set("Utf8Mode", Variant::Boolean(c.utf8Mode));
      (void)host.Take();
      host.Call("PopConnect");
      // The empty prefix waits for whatever first line the login raises.
      ASSERT_TRUE(host.WaitFor("", 1, 30000));
      const auto lines = host.Take();
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
      if (std::string_view(password) == "wrong") {
        EXPECT_EQ(lines[0], "Error(\"-ERR [AUTH] Authentication failed.\\r\\n\")");
        continue;
      }
      EXPECT_EQ(lines[0], "PopMessage(\"Connected \", -1, -1)");
      // A STAT reply shows the session works before it is closed.
      host.Call("Command", {Variant::Long(0)});
      ASSERT_TRUE(host.WaitFor("PopMessage(", 1, 30000));
      host.Call("CloseConnection");
      // The log line may follow the login by a moment.
      std::vector<std::string> methods;
      // The log is polled up to 50 times, 100 ms apart, about 5 seconds in all. Exactly one login
      // must appear since `before`.
      for (int i = 0; i < 50 && methods.empty(); ++i) {
        methods = LoggedMethods(log, before, "ivan");
        if (methods.empty()) QThread::msleep(100);
      }
      EXPECT_EQ(methods, std::vector<std::string>{c.method});
    }
  }
}

}  // namespace
}  // namespace live
