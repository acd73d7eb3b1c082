// SPDX-License-Identifier: MIT
// FetchNewMessages against a small POP3 server played in memory: the whole conversation and
// its events, the refusals, a store that fails midway, and the server dropping the connection
// at every byte of a session, with LeaveOnServer both ways.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "control/store/MailStore.h"
#include "platform/PropertyBag.h"
#include "tests/unit/ControlHarness.h"
#include "tests/unit/StoreDir.h"

namespace mirvo::testing {
namespace {

// A message as the server keeps it (lines end in CR LF) and as the store must keep it.
struct Mail {
  // The id the server lists for the message in UIDL; the store's journal is asked about it by this
  // id, as Holds("uid-one") shows.
  std::string uid;
  // The server's copy, lines ended by CR LF and not dot-stuffed; Answer adds the stuffing when it
  // sends it for RETR.
  std::string text;
  // The exact content the stored file must have: LF line ends, the dots as in text, and a final
  // line end even where text has none.
  std::string file;
};

const std::vector<Mail> Mailbox = {
    {"uid-one", "Subject: one\r\n\r\nfirst\r\n", "Subject: one\n\nfirst\n"},
    {"uid-two", "Subject: two\r\n\r\n.dot line\r\n..two dots\r\n.\r\n",
     "Subject: two\n\n.dot line\n..two dots\n.\n"},
    // A server ends the last line of a message that has no line end of its own.
    {"uid-three", "Subject: three\r\n\r\nlast", "Subject: three\n\nlast\n"},
};

// The server's side: answers each command the control has sent, in order. It commits its
// deletions when it receives QUIT. With a budget it sends that many bytes, then hangs up.
class Server {
 public:
  // Keeps a reference to the transcript, which must outlive the server; the mailbox is taken by
  // value so tests can reset or inspect it freely.
  Server(Transcript& t, std::vector<Mail> mail) : mailbox(std::move(mail)), t_(t) {}

  // Resets every per-session value, so a new connection never sees half a command or unapplied
  // DELE marks from a session that was dropped. seen_ skips the transcript lines already there, so
  // commands from earlier sessions are not answered again. The greeting counts against the budget:
  // with budget 0 nothing arrives and the server hangs up at once.
  void Start(FakeSocket& socket, long budget = -1) {
    socket_ = &socket;
    budget_ = budget;
    dropped = false;
    seen_ = t_.lines.size();
    commands_.clear();
    deleted_.assign(mailbox.size(), false);
    socket.Accept();
    Send("+OK ready\r\n");
  }

  // Answers until the control sends nothing more.
  void Run() {
    // Stops when Start was never called, when the budget has run out, or when either side has
    // closed the socket.
    while (socket_ && !dropped && socket_->Connected()) {
      const auto command = NextCommand();
      // No complete command line is waiting: Run returns, and the test calls it again after the
      // control's next action.
      if (!command) return;
      Send(Answer(*command));
    }
  }

  // A message arrives in the mailbox.
  void Add(Mail mail) {
    mailbox.push_back(std::move(mail));
    deleted_.push_back(false);
  }

  // The transcript was cleared: read it from its start again.
  void Rewind() { seen_ = 0; }

  std::vector<Mail> mailbox;
  bool uidl = true;
  bool dropped = false;
  long sent = 0;  // bytes sent, over every session

 private:
  // Appends the bytes of every new "sent" transcript line to commands_, then takes off one CR
  // LF-terminated command. A pipelined write such as "RETR 1\r\nRETR 2\r\nRETR 3\r\n" is thus
  // answered as three commands over three calls. An unfinished line stays buffered until more
  // bytes are sent.
  std::optional<std::string> NextCommand() {
    for (; seen_ < t_.lines.size(); ++seen_) {
      const std::string& line = t_.lines[seen_];
      // rfind at position 0 is a prefix test; events and other transcript lines are skipped.
      if (line.rfind("sent ", 0) != 0) continue;
      commands_ += automate::ParseLiteral(line.substr(5)).value.AsString();
    }
    const std::size_t end = commands_.find("\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::string command = commands_.substr(0, end);
    commands_.erase(0, end + 2);
    return command;
  }

  std::string Answer(const std::string& command) {
    const std::string verb = command.substr(0, command.find(' '));
    // Only RETR and DELE take a number, and only when text follows the verb; a bare "RETR" gives n
    // = 0, which fails valid and gets "-ERR no".
    const bool numbered = (verb == "RETR" || verb == "DELE") && verb.size() < command.size();
    const int n = numbered ? std::stoi(command.substr(verb.size() + 1)) : 0;
    // Message numbers are 1-based positions in mailbox. The bounds are checked before deleted_ is
    // indexed, and a message already marked by DELE is no longer valid, so a second DELE 2 is
    // refused.
    const bool valid = n >= 1 && n <= static_cast<int>(mailbox.size()) && !deleted_[n - 1];
    if (verb == "USER") return "+OK\r\n";
    if (verb == "PASS") return "+OK Logged in.\r\n";
    // UIDL appears only while uidl is set; PIPELINING is always offered, and the expected
    // transcripts show the control sending its RETR commands in one write after this reply.
    if (verb == "CAPA") return std::string("+OK\r\nUSER\r\n") + (uidl ? "UIDL\r\n" : "") + "PIPELINING\r\n.\r\n";
    // With uidl off this falls through to "-ERR no". Marked messages are left out, and numbers
    // stay positions, so a message added with Add is listed as 4.
    if (verb == "UIDL" && uidl) {
      std::string out = "+OK\r\n";
      for (std::size_t i = 0; i < mailbox.size(); ++i)
        if (!deleted_[i]) out += std::to_string(i + 1) + " " + mailbox[i].uid + "\r\n";
      return out + ".\r\n";
    }
    if (verb == "RETR" && valid) {
      std::string out = "+OK\r\n";
      std::string text = mailbox[n - 1].text;
      // For "Subject: three\r\n\r\nlast" this appends CR LF, so the reply ends "last\r\n.\r\n" and
      // the scan below finds a line end for every line.
      if (!text.ends_with("\r\n")) text += "\r\n";
      for (std::size_t at = 0; at < text.size();) {
        // find cannot fail here since the text now ends in CR LF; end points just past each line's
        // CR LF.
        const std::size_t end = text.find("\r\n", at) + 2;
        // Dot-stuffing: a line ".\r\n" goes out as "..\r\n", so it is never read as the end of the
        // reply.
        if (text[at] == '.') out += '.';
        out.append(text, at, end - at);
        at = end;
      }
      return out + ".\r\n";
    }
    // DELE only marks the message; nothing leaves mailbox before QUIT, so a session that is
    // dropped loses no mail.
    if (verb == "DELE" && valid) {
      deleted_[n - 1] = true;
      return "+OK Marked to be deleted.\r\n";
    }
    if (verb == "NOOP") return "+OK\r\n";
    // Commits the marks: the kept messages are renumbered from 1 and every mark cleared. The
    // control, not this server, closes the socket afterwards.
    if (verb == "QUIT") {
      std::vector<Mail> kept;
      for (std::size_t i = 0; i < mailbox.size(); ++i)
        if (!deleted_[i]) kept.push_back(mailbox[i]);
      mailbox = std::move(kept);
      deleted_.assign(mailbox.size(), false);
      return "+OK Logging out.\r\n";
    }
    // Unknown verbs, UIDL while uidl is off, and RETR or DELE of a bad or deleted number all get
    // this reply.
    return "-ERR no\r\n";
  }

  void Send(const std::string& bytes) {
    std::string part = bytes;
    // Counts the whole reply even if the budget cuts it short; the drop test measures a session
    // with no budget, so sent is then its exact length.
    sent += static_cast<long>(part.size());
    // Budget used up by this reply: only its first budget_ bytes arrive, then the server closes.
    // E.g. budget 5 on the greeting delivers "+OK r"; a budget exactly equal to the reply's length
    // delivers it whole and then closes.
    if (budget_ >= 0 && static_cast<long>(part.size()) >= budget_) {
      part.resize(static_cast<std::size_t>(budget_));
      budget_ = 0;
      if (!part.empty()) socket_->Arrive(part);
      dropped = true;
      // The control may have closed the socket already, for instance after QUIT.
      if (socket_->Connected()) socket_->PeerClose();
      return;
    }
    if (budget_ >= 0) budget_ -= static_cast<long>(part.size());
    socket_->Arrive(part);
  }

  // The shared transcript: the only source of the commands the control sent.
  Transcript& t_;
  FakeSocket* socket_ = nullptr;
  long budget_ = -1;
  // Index of the next transcript line NextCommand has not read; Rewind must zero it whenever the
  // transcript is cleared.
  std::size_t seen_ = 0;
  // Command bytes received but not yet ended by CR LF.
  std::string commands_;
  // Kept the same length as mailbox: one DELE mark per message, applied only by QUIT.
  std::vector<bool> deleted_;
};

class FetchTest : public ControlTest {
 protected:
  // recordCommandComplete makes the control's CommandComplete events appear in the transcript,
  // which every expectation here relies on.
  void SetUp() override {
    ControlTest::SetUp();
    site.recordCommandComplete = true;
    control->User("alice");
    control->Password("secret");
    control->PopServer("127.0.0.1");
    UseStore(dir.path + "/Maildir");
    // Drops the property-change events of the setup so the first expectation starts clean.
    Clear();
  }

  // The transcript and the server's read position go together: after a Clear with seen_ left high,
  // the server would not see new commands until the transcript grew past it again.
  void Clear() {
    t.Clear();
    server.Rewind();
  }

  // storeRoot follows the folder the control writes to, so Events and Stored check the same place.
  void UseStore(const std::string& path) {
    storeRoot = path;
    control->MailStore(path);
  }

  // Connects and logs in; the server sends at most `budget` bytes of the session.
  void Connect(long budget = -1) {
    control->PopConnect();
    server.Start(socket(), budget);
    server.Run();
  }

  // FetchNewMessages only sends the first commands; Run answers each one, and the control sends
  // the next ones as the replies arrive, until nothing more is sent.
  void Fetch() {
    control->FetchNewMessages();
    server.Run();
  }

  // The transcript from the fetch on without ReceiveMeter, the paths of MessageStored shown
  // as <path> (and checked to be files of new/); a fresh one started.
  std::string Events() {
    // Captures the message number, the uid and the stored path of a MessageStored event.
    static const std::regex stored(R"re(^MessageStored\((\d+), "([^"]*)", "([^"]*)"\)$)re");
    std::string out;
    for (const std::string& line : t.lines) {
      // ReceiveMeter and connect lines are dropped so the expectations do not depend on them.
      if (line.rfind("ReceiveMeter(", 0) == 0 || line.rfind("connect ", 0) == 0) continue;
      std::smatch m;
      if (std::regex_match(line, m, stored)) {
        // The transcript writes a backslash (Windows' separator) as two.
        const std::string path = std::regex_replace(m[3].str(), std::regex(R"(\\\\)"), "\\");
        // The path must lie in new/ of the current store, in the platform's form, and the file
        // must exist.
        EXPECT_EQ(path.rfind(Native(storeRoot + "/new/"), 0), 0u) << line;
        EXPECT_TRUE(std::filesystem::is_regular_file(path)) << line;
        out += "MessageStored(" + m[1].str() + ", \"" + m[2].str() + "\", <path>)\n";
      } else {
        out += line + "\n";
      }
    }
    // Each call returns only the events since the previous call or Clear.
    Clear();
    return out;
  }

  [[nodiscard]] std::multiset<std::string> Stored() const {
    StoreDir view;
    view.path = storeRoot;
    // A multiset of file contents, so a message stored twice shows up with a count of 2.
    std::multiset<std::string> out = view.Messages();
    view.path.clear();
    return out;
  }

  // What the store must hold for a list of mails: their file contents, duplicates counted.
  static std::multiset<std::string> Files(const std::vector<Mail>& mail) {
    std::multiset<std::string> out;
    for (const Mail& m : mail) out.insert(m.file);
    return out;
  }

  StoreDir dir;
  std::string storeRoot;
  // t belongs to the ControlTest base, which is built before this member, so the reference is
  // valid.
  Server server{t, Mailbox};
};

// The transcript's form for bytes the control wrote: "sent " and the quoted literal that
// NextCommand parses back.
std::string Sent(std::string_view lines) { return "sent " + Quote(lines) + "\n"; }

// The login as recorded: USER and PASS each sent alone, then the Connected message.
const std::string Login = Sent("USER alice\r\n") + Sent("PASS secret\r\n") +
                          "PopMessage(\"Connected \", -1, -1)\n";
// A full fetch of the three: UIDL, CAPA, all RETRs in one write, then per message its header, body
// and MessageStored. The second body keeps its lines with CR LF and no dot-stuffing.
const std::string Retrieved =
    Sent("UIDL\r\n") + Sent("CAPA\r\n") + Sent("RETR 1\r\nRETR 2\r\nRETR 3\r\n") +
    "MailMessageHeader(\"\", \"\", \"\", \"\", \"one\")\n"
    "MailMessageBody(\"Text/Plain\", \"first\", \"\", 1)\n"
    "MessageStored(1, \"uid-one\", <path>)\n"
    "MailMessageHeader(\"\", \"\", \"\", \"\", \"two\")\n"
    "MailMessageBody(\"Text/Plain\", \".dot line\\r\\n..two dots\\r\\n.\", \"\", 1)\n"
    "MessageStored(2, \"uid-two\", <path>)\n"
    "MailMessageHeader(\"\", \"\", \"\", \"\", \"three\")\n"
    "MailMessageBody(\"Text/Plain\", \"last\", \"\", 1)\n"
    "MessageStored(3, \"uid-three\", <path>)\n";

TEST_F(ControlTest, LoadsAndSavesTheStoreProperties) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, platform::Variant>> saved;
    const char* mailStore;
    const char* leaveOnServer;
    const char* writes;  // what Save writes of the two: name=value default value
  };
  using platform::Variant;
  const Case cases[] = {
      {"nothing saved: an empty store, messages left on the server", {}, "\"\"", "True",
       "MailStore=\"\" default \"\"\nLeaveOnServer=True default True\n"},
      {"saved values",
       {{"MailStore", Variant::String("/home/a/Mail")}, {"LeaveOnServer", Variant::Boolean(false)}},
       "\"/home/a/Mail\"", "False",
       "MailStore=\"/home/a/Mail\" default \"\"\nLeaveOnServer=False default True\n"},
      {"a Boolean saved as text or number is converted",
       {{"LeaveOnServer", Variant::String("false")}}, "\"\"", "False",
       "MailStore=\"\" default \"\"\nLeaveOnServer=False default True\n"},
      {"a value that is no Boolean keeps the default",
       {{"LeaveOnServer", Variant::String("sometimes")}}, "\"\"", "True",
       "MailStore=\"\" default \"\"\nLeaveOnServer=True default True\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::MemoryPropertyBag bag;
    for (const auto& [name, value] : c.saved) bag.Put(name, value);
    // Created with its own reference, given back by Release at the end of each case.
    Pop3Mail* loaded = Pop3Mail::Create(components);
    loaded->Load(bag);
    // Reads each property back by name through GetIDsOfNames and Invoke, as a script host would.
    for (const auto& [name, want] : {std::pair{"MailStore", c.mailStore}, {"LeaveOnServer", c.leaveOnServer}}) {
      platform::DispId id = 0;
      ASSERT_EQ(loaded->GetIDsOfNames(name, id), platform::S_OK);
      platform::Variant r;
      ASSERT_EQ(loaded->Invoke(id, platform::InvokeKind::PropertyGet, {}, &r), platform::S_OK);
      EXPECT_EQ(automate::FormatValue(r), want) << name;
    }
    platform::MemoryPropertyBag saved;
    loaded->Save(saved);
    std::string writes;
    // Save may write other properties too; only these two, with the default each is written with,
    // are compared.
    for (const auto& w : saved.Writes()) {
      if (w.name != "MailStore" && w.name != "LeaveOnServer") continue;
      writes += w.name + "=" + automate::FormatValue(w.value) + " default " +
                automate::FormatValue(w.defaultValue) + "\n";
    }
    EXPECT_EQ(writes, c.writes);
    loaded->Release();
  }
}

TEST_F(FetchTest, WholeConversations) {
  struct Case {
    const char* name;
    bool leave;
    std::string events;
    std::size_t leftOnServer;
  };
  const Case cases[] = {
      {"LeaveOnServer: no DELE, no QUIT, still logged in", true,
       Retrieved + "CommandComplete(11, 0)\n", 3},
      {"deleted once all are durable, then QUIT", false,
       Retrieved + Sent("DELE 1\r\nDELE 2\r\nDELE 3\r\n") + Sent("QUIT\r\n") + "close\n" +
           "CommandComplete(11, 0)\n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case, so the journal from the first case does not make the second
    // fetch find nothing new.
    StoreDir fresh;
    UseStore(fresh.path);
    control->LeaveOnServer(c.leave);
    server.mailbox = Mailbox;
    Connect();
    // Clears the login lines; Events then shows only the fetch.
    Clear();
    Fetch();
    EXPECT_EQ(Events(), c.events);
    EXPECT_EQ(fresh.Messages(), Files(Mailbox));
    EXPECT_TRUE(fresh.Files("tmp").empty());
    EXPECT_EQ(server.mailbox.size(), c.leftOnServer);
    // With LeaveOnServer the session stays logged in; otherwise QUIT ends it and the control
    // closes.
    EXPECT_EQ(PopState.ConnState, c.leave ? Ready : Closed);
    // Leaves the connection closed so the next case's Connect starts a new session.
    if (c.leave) control->CloseConnection();
    Clear();
  }
}

TEST_F(FetchTest, OnlyNewMessagesAndWhatTheStoreHoldsIsDeleted) {
  Connect();
  Fetch();
  Clear();
  // A message arrives; the next fetch retrieves it alone.
  server.Add({"uid-four", "Subject: four\r\n\r\n", "Subject: four\n\n"});
  // The journal holds uid-one to uid-three, so only message 4 is retrieved, and CAPA is not sent
  // again.
  Fetch();
  EXPECT_EQ(Events(), Sent("UIDL\r\n") + Sent("RETR 4\r\n") +
                          "MailMessageHeader(\"\", \"\", \"\", \"\", \"four\")\n"
                          "MailMessageBody(\"Text/Plain\", \"\", \"\", 1)\n"
                          "MessageStored(4, \"uid-four\", <path>)\n"
                          "CommandComplete(11, 0)\n");
  // Nothing new: UIDL alone. Then with LeaveOnServer False every held message is deleted.
  Fetch();
  EXPECT_EQ(Events(), Sent("UIDL\r\n") + "CommandComplete(11, 0)\n");
  control->LeaveOnServer(false);
  Fetch();
  // With LeaveOnServer False every listed uid the store holds is deleted, including the three
  // fetched by earlier calls, not only the newest.
  EXPECT_EQ(Events(), "changed LeaveOnServer\n" + Sent("UIDL\r\n") +
                          Sent("DELE 1\r\nDELE 2\r\nDELE 3\r\nDELE 4\r\n") + Sent("QUIT\r\n") +
                          "close\nCommandComplete(11, 0)\n");
  EXPECT_TRUE(server.mailbox.empty());
  auto files = Files(Mailbox);
  files.insert("Subject: four\n\n");
  EXPECT_EQ(Stored(), files);
}

TEST_F(FetchTest, TheJournalForgetsWhatTheServerNoLongerLists) {
  Connect();
  Fetch();
  server.mailbox.erase(server.mailbox.begin());
  // The mailbox was changed behind the server's numbering; a new session takes the new list.
  control->CloseConnection();
  Connect();
  Fetch();
  Clear();
  control->CloseConnection();
  store::Status s;
  // Opened with the same folder and the account key the control uses: user, server and port 110.
  auto store = store::MailStore::Open(dir.path + "/Maildir", "alice@127.0.0.1:110", s);
  ASSERT_NE(store, nullptr);
  // uid-one is no longer in UIDL, so the journal has dropped it.
  EXPECT_FALSE(store->Holds("uid-one"));
  EXPECT_TRUE(store->Holds("uid-two"));
  EXPECT_TRUE(store->Holds("uid-three"));
  // The message stays in the store.
  EXPECT_EQ(Stored(), Files(Mailbox));
}

TEST_F(FetchTest, Refusals) {
  // Nothing: not connected; NoStore: empty MailStore; NoUidl: server without UIDL; StoreUnmade: a
  // store path below a plain file.
  enum Setting { Nothing, NoStore, NoUidl, StoreUnmade };
  struct Case {
    const char* name;
    Setting setting;
    bool logIn;
    std::string events;
  };
  const Case cases[] = {
      {"not logged in", Nothing, false, "Error(\"Not Connect\")\n"},
      {"no MailStore", NoStore, true, "Error(\"Fill all necessary properties\")\n"},
      {"a server without UIDL", NoUidl, true,
       Sent("UIDL\r\n") + "Error(\"Server has no unique ids\")\nCommandComplete(11, 1)\n"},
      {"a store that cannot be made", StoreUnmade, true,
       "Error(\"Cannot store message: " + std::string(NotAFolderReason) + "\")\nCommandComplete(11, 1)\n"},
  };
  // A plain file, so no folder can be made at dir/file/Maildir.
  std::ofstream(dir.path + "/file") << "x";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseStore(c.setting == NoStore       ? ""
             : c.setting == StoreUnmade ? dir.path + "/file/Maildir"
                                        : dir.path + "/Maildir");
    server.uidl = c.setting != NoUidl;
    if (c.logIn) Connect();
    Clear();
    Fetch();
    EXPECT_EQ(Events(), c.events);
    // No refusal stores anything. The first two fail before a command starts, so they raise Error
    // with no CommandComplete.
    EXPECT_TRUE(Stored().empty());
    // A case that never logged in has no conversation to check.
    if (!c.logIn) continue;
    // The conversation is in step: the next command gets its own reply.
    control->Command(NOOP);
    server.Run();
    // The NOOP reply is the +OK: no reply from the refused fetch was left unread.
    EXPECT_EQ(Events(), Sent("NOOP\r\n") + "PopMessage(\"+OK\\r\\n\", 0, 0)\nCommandComplete(7, 0)\n");
    control->CloseConnection();
    Clear();
  }
}

TEST_F(FetchTest, TwoFetchesIntoOneStoreForOneAccount) {
  store::Status s;
  // Holding this store open for the same folder and account makes the control's fetch refuse.
  auto other = store::MailStore::Open(dir.path + "/Maildir", "alice@127.0.0.1:110", s);
  ASSERT_NE(other, nullptr);
  Connect();
  Clear();
  Fetch();
  EXPECT_EQ(Events(), "Error(\"Mail store in use\")\nCommandComplete(11, 1)\n");
  // Once it is released, the same logged-in session fetches all three.
  other.reset();
  Fetch();
  EXPECT_EQ(Stored(), Files(Mailbox));
}

TEST_F(FetchTest, AStoreThatFailsMidwayStopsTheFetch) {
  control->LeaveOnServer(false);
  Connect();
  Clear();
  // After the first message, tmp/ becomes a file: the second cannot be written.
  site.onEvent = [this](const std::string& name, std::span<platform::Variant>) {
    if (name != "MessageStored") return;
    // std::filesystem::remove deletes only an empty folder; the file written in its place stops
    // the next message.
    std::filesystem::remove(dir.path + "/Maildir/tmp");
    std::ofstream(dir.path + "/Maildir/tmp") << "in the way";
  };
  Fetch();
  site.onEvent = nullptr;
  EXPECT_EQ(Events(), Sent("UIDL\r\n") + Sent("CAPA\r\n") + Sent("RETR 1\r\nRETR 2\r\nRETR 3\r\n") +
                          "MailMessageHeader(\"\", \"\", \"\", \"\", \"one\")\n"
                          "MailMessageBody(\"Text/Plain\", \"first\", \"\", 1)\n"
                          "MessageStored(1, \"uid-one\", <path>)\n"
                          "Error(\"Cannot store message: " + WriteIntoAFileReason + "\")\n"
                          "CommandComplete(11, 1)\n");
  EXPECT_EQ(Stored(), std::multiset<std::string>{Mailbox[0].file});
  // The failure comes before any DELE, so the session goes on and no mail is removed.
  EXPECT_EQ(server.mailbox.size(), 3u) << "nothing deleted";
  // The replies to RETR 2 and 3 were already sent; NOOP getting its own +OK shows the control
  // consumed them.
  control->Command(NOOP);
  server.Run();
  EXPECT_EQ(Events(), Sent("NOOP\r\n") + "PopMessage(\"+OK\\r\\n\", 0, 0)\nCommandComplete(7, 0)\n");
}

TEST_F(FetchTest, AHostThatClosesFromAnEvent) {
  control->LeaveOnServer(false);
  Connect();
  Clear();
  site.onEvent = [this](const std::string& name, std::span<platform::Variant>) {
    // Closes the connection from inside the first header event.
    if (name == "MailMessageHeader") control->CloseConnection();
  };
  Fetch();
  site.onEvent = nullptr;
  // The close sends QUIT at once and ends the fetch with CommandComplete, yet the body event of
  // the message in hand is still raised after it.
  EXPECT_EQ(Events(), Sent("UIDL\r\n") + Sent("CAPA\r\n") + Sent("RETR 1\r\nRETR 2\r\nRETR 3\r\n") +
                          "MailMessageHeader(\"\", \"\", \"\", \"\", \"one\")\n" +
                          Sent("QUIT\r\n") + "close\nCommandComplete(11, 2)\n" +
                          // The message's remaining events, as RetrieveMessages raises them.
                          "MailMessageBody(\"Text/Plain\", \"first\", \"\", 1)\n");
  // Not durable, so not stored, and nothing left half-written.
  EXPECT_TRUE(Stored().empty());
  StoreDir view;
  view.path = storeRoot;
  EXPECT_TRUE(view.Files("tmp").empty());
  view.path.clear();
  // QUIT came with no DELE before it, so the server keeps all three.
  EXPECT_EQ(server.mailbox.size(), 3u);
}

TEST_F(FetchTest, TheServerDropsAtEveryByte) {
  for (bool leave : {true, false}) {
    SCOPED_TRACE(leave ? "LeaveOnServer True" : "LeaveOnServer False");
    control->LeaveOnServer(leave);
    // Measured by a full run without a budget, then used as the upper end of the loop below.
    long session = 0;  // the bytes the server sends in a whole session
    {
      StoreDir store;
      UseStore(store.path);
      server.mailbox = Mailbox;
      server.sent = 0;
      Connect();
      Fetch();
      session = server.sent;
      // With LeaveOnServer True the session is still open after the fetch.
      if (PopState.ConnState != Closed) control->CloseConnection();
      Clear();
    }
    // A short count would mean the measuring run did not fetch the whole mailbox.
    ASSERT_GT(session, 200);
    // k = 0 hangs up before the greeting; k = session lets the whole session through and then
    // closes.
    for (long k = 0; k <= session; ++k) {
      SCOPED_TRACE("the server hangs up after byte " + std::to_string(k));
      StoreDir store;
      UseStore(store.path);
      server.mailbox = Mailbox;
      Connect(k);
      // A hang-up during login leaves the connection not Ready; the fetch is then skipped.
      if (PopState.ConnState == Ready) Fetch();
      if (PopState.ConnState != Closed) control->CloseConnection();
      // Whatever was stored is stored once, and what was not is still on the server.
      const std::multiset<std::string> stored = store.Messages();
      // A message stored twice, for example fetched again after a drop, fails here.
      for (const std::string& file : stored) ASSERT_EQ(stored.count(file), 1u) << file;
      for (const Mail& m : Mailbox) {
        if (stored.contains(m.file)) continue;
        bool onServer = false;
        // Mail leaves the server only at QUIT, which the control sends only after its deletes; any
        // message missing from the store must still be listed.
        for (const Mail& kept : server.mailbox) onServer |= kept.uid == m.uid;
        ASSERT_TRUE(onServer) << m.uid << " neither stored nor on the server";
      }
      // A drop must not leave a half-written file in tmp/.
      ASSERT_TRUE(store.Files("tmp").empty());
      // Then a fetch to the end.
      Clear();
      // A new session with no budget; Start drops any DELE marks the broken session made.
      Connect();
      Fetch();
      const std::string events = Events();
      ASSERT_NE(events.find("CommandComplete(11, 0)"), std::string::npos) << events;
      // The journal makes this fetch take only what is missing, so each message ends up stored
      // exactly once.
      ASSERT_EQ(store.Messages(), Files(Mailbox));
      ASSERT_TRUE(store.Files("tmp").empty());
      // LeaveOnServer True keeps all three on the server; False ends with none.
      ASSERT_EQ(server.mailbox.size(), leave ? Mailbox.size() : 0u);
      if (PopState.ConnState != Closed) control->CloseConnection();
      Clear();
    }
  }
}

}  // namespace
}  // namespace mirvo::testing
