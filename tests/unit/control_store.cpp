// SPDX-License-Identifier: MIT
// The mail store on its own: delivery, the journal, the lock, and recovery from the states a
// crash can leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "control/store/MailStore.h"
#include "tests/unit/StoreDir.h"

namespace mirvo::testing {
namespace {

using store::MailStore;
using store::Status;

constexpr const char* Account = "alice@127.0.0.1:110";

std::unique_ptr<MailStore> OpenOk(const std::string& root, const std::string& account = Account) {
  Status s;
  auto store = MailStore::Open(root, account, s);
  EXPECT_TRUE(s.ok()) << s.reason;
  EXPECT_NE(store, nullptr);
  return store;
}

// Delivers a message; its path.
std::string Deliver(MailStore& store, const std::string& uid, const std::string& wire) {
  EXPECT_TRUE(store.Write(uid, wire).ok());
  std::string path;
  const Status s = store.Commit(path);
  EXPECT_TRUE(s.ok()) << s.reason;
  return path;
}

std::string JournalOf(const StoreDir& dir) {
  return StoreDir::Read(dir.path + "/mirvo-alice@127.0.0.1%3A110.journal");
}

// Cuts the journal back to its header, as if no record had been written.
void ForgetJournal(StoreDir& dir) {
  std::string text = JournalOf(dir);
  text.resize(text.find('\n') + 1);
  std::ofstream(dir.path + "/mirvo-alice@127.0.0.1%3A110.journal", std::ios::binary | std::ios::trunc)
      << text;
}

TEST(MailStore, FileTextOfAWireMessage) {
  struct Case {
    const char* name;
    std::string wire;
    std::string file;
  };
  const Case cases[] = {
      {"CR LF becomes LF", "Subject: a\r\n\r\nbody\r\n", "Subject: a\n\nbody\n"},
      {"the extra dot of a line goes", "a\r\n..b\r\n.\r\n...\r\n", "a\n.b\n\n..\n"},
      {"a dot on the first line too", "..x\r\n", ".x\n"},
      {"a dot inside a line stays", "a.b\r\n x.\r\n", "a.b\n x.\n"},
      {"a lone CR or LF stays", "a\rb\nc\r\n", "a\rb\nc\n"},
      {"no line end at the end", "a\r\nb", "a\nb"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store::MaildirText(c.wire), c.file);
  }
}

TEST(MailStore, LongMessageIsWrittenWhole) {
  // More than one chunk of writing, with stuffed lines on both sides of the chunk bounds.
  std::string wire, file;
  for (int i = 0; i < 20000; ++i) {
    wire += "..line " + std::to_string(i) + "\r\n";
    file += ".line " + std::to_string(i) + "\n";
  }
  StoreDir dir;
  auto store = OpenOk(dir.path);
  const std::string path = Deliver(*store, "u1", wire);
  EXPECT_EQ(StoreDir::Read(path), file);
}

TEST(MailStore, DeliversIntoNewAndRemembersAcrossOpens) {
  StoreDir dir;
  auto store = OpenOk(dir.path + "/fresh/Maildir/");
  ASSERT_NE(store, nullptr);
  for (const char* sub : {"cur", "new", "tmp"})
    EXPECT_TRUE(std::filesystem::is_directory(dir.path + "/fresh/Maildir/" + sub)) << sub;
  const std::string path = Deliver(*store, "uid one", "Subject: x\r\n\r\n..hi\r\n");
  EXPECT_EQ(path.rfind(Native(dir.path + "/fresh/Maildir/new/"), 0), 0u) << path;
  EXPECT_EQ(StoreDir::Read(path), "Subject: x\n\n.hi\n");
  EXPECT_TRUE(store->Holds("uid one"));
  EXPECT_FALSE(store->Holds("uid two"));
  store->Close();
  store.reset();
  EXPECT_TRUE(OpenOk(dir.path + "/fresh/Maildir")->Holds("uid one"));
}

TEST(MailStore, ARelativePathGivesAnAbsoluteOne) {
  StoreDir dir;
  const std::string here = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir.path.c_str()), 0);
  auto store = OpenOk("md");
  const std::string path = store ? Deliver(*store, "u", "x\r\n") : "";
  ASSERT_EQ(::chdir(here.c_str()), 0);
  EXPECT_EQ(path.rfind(Native(dir.path + "/md/new/"), 0), 0u) << path;
}

TEST(MailStore, OneStoreAtATimePerAccount) {
  StoreDir dir;
  auto first = OpenOk(dir.path);
  Status s;
  EXPECT_EQ(MailStore::Open(dir.path, Account, s), nullptr);
  EXPECT_EQ(s.code, Status::InUse);
  // Another account of the same Maildir has a lock of its own.
  EXPECT_NE(OpenOk(dir.path, "bob@127.0.0.1:110"), nullptr);
  first.reset();
  EXPECT_NE(OpenOk(dir.path), nullptr);
}

TEST(MailStore, AccountsDoNotMix) {
  StoreDir dir;
  auto alice = OpenOk(dir.path);
  Deliver(*alice, "same", "a\r\n");
  auto bob = OpenOk(dir.path, "alice@127.0.0.1:995");
  EXPECT_FALSE(bob->Holds("same"));
}

TEST(MailStore, CannotBeCreated) {
  StoreDir dir;
  std::ofstream(dir.path + "/file") << "x";
  struct Case {
    const char* name;
    std::string root;
  };
  const Case cases[] = {
      {"below a file", dir.path + "/file/Maildir"},
      {"the store is a file", dir.path + "/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s;
    EXPECT_EQ(MailStore::Open(c.root, Account, s), nullptr);
    EXPECT_EQ(s.code, Status::Failed);
    EXPECT_EQ(s.reason, NotAFolderReason);
  }
}

TEST(MailStore, AFailedWriteLeavesNothing) {
  StoreDir dir;
  auto store = OpenOk(dir.path);
  std::filesystem::remove(dir.path + "/tmp");
  std::ofstream(dir.path + "/tmp") << "in the way";
  const Status s = store->Write("u", "x\r\n");
  EXPECT_EQ(s.code, Status::Failed);
  EXPECT_EQ(s.reason, WriteIntoAFileReason);
  std::string path;
  EXPECT_FALSE(store->Commit(path).ok());
  EXPECT_TRUE(dir.Files("new").empty());
  EXPECT_FALSE(store->Holds("u"));
}

// The states a crash leaves, made by hand, and what the next Open makes of them.
TEST(MailStore, RecoversFromAnInterruptedSession) {
  struct Case {
    const char* name;
    // Leaves a state behind in `dir`, with message "u" delivered by a session that died.
    void (*crash)(StoreDir& dir, const std::string& delivered);
    bool held;  // whether the reopened store holds "u"
  };
  const Case cases[] = {
      {"renamed into new/, not journalled",
       [](StoreDir& dir, const std::string&) { ForgetJournal(dir); }, true},
      {"moved to cur/ by a reader, not journalled",
       [](StoreDir& dir, const std::string& delivered) {
         ForgetJournal(dir);
         const std::string name = std::filesystem::path(delivered).filename().string();
         std::filesystem::rename(delivered, dir.path + "/cur/" + name + ":2,S");
       },
       true},
      {"journalled, then the file deleted by a reader",
       [](StoreDir&, const std::string& delivered) { std::filesystem::remove(delivered); }, true},
      {"renamed by another account's session",
       [](StoreDir& dir, const std::string& delivered) {
         ForgetJournal(dir);
         std::string name = std::filesystem::path(delivered).filename().string();
         name.replace(name.rfind(",A=") + 3, std::string::npos, "0123456789abcdef");
         std::filesystem::rename(delivered, dir.path + "/new/" + name);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir dir;
    {
      auto store = OpenOk(dir.path);
      const std::string path = Deliver(*store, "u", "x\r\n");
      c.crash(dir, path);
      // Gone without Close, as a killed process goes.
    }
    auto store = OpenOk(dir.path);
    EXPECT_EQ(store->Holds("u"), c.held);
    // What it recovered is in the journal too.
    store.reset();
    EXPECT_EQ(OpenOk(dir.path)->Holds("u"), c.held);
  }
}

TEST(MailStore, RemovesWhatADeadSessionLeftInTmp) {
  StoreDir dir;
  std::string leftover;
  {
    auto store = OpenOk(dir.path);
    ASSERT_TRUE(store->Write("u", "x\r\n").ok());
    const std::vector<std::string> written = dir.Files("tmp");
    ASSERT_EQ(written.size(), 1u);
    // A second name for the written file stays when the store goes, as after a kill.
    leftover = "1" + written[0];
    std::error_code error;
    std::filesystem::create_hard_link(dir.path + "/tmp/" + written[0], dir.path + "/tmp/" + leftover, error);
    ASSERT_FALSE(error) << error.message();
  }
  std::ofstream(dir.path + "/tmp/another-program") << "y";
  auto store = OpenOk(dir.path);
  EXPECT_EQ(dir.Files("tmp"), std::vector<std::string>{"another-program"});
  EXPECT_FALSE(store->Holds("u"));
  EXPECT_TRUE(dir.Files("new").empty());
}

TEST(MailStore, ARecordCutShortIsDropped) {
  StoreDir dir;
  {
    auto store = OpenOk(dir.path);
    Deliver(*store, "a", "x\r\n");
    store->Close();
  }
  {
    std::ofstream(dir.path + "/mirvo-alice@127.0.0.1%3A110.journal", std::ios::app) << "S 62";
    auto store = OpenOk(dir.path);
    EXPECT_TRUE(store->Holds("a"));
    EXPECT_FALSE(store->Holds("b"));
    Deliver(*store, "c", "y\r\n");
    store->Close();
  }
  auto store = OpenOk(dir.path);
  EXPECT_TRUE(store->Holds("a"));
  EXPECT_TRUE(store->Holds("c"));
  EXPECT_EQ(store->Count(), 2u);
  const std::string journal = JournalOf(dir);
  EXPECT_EQ(journal.find("S 62\n"), std::string::npos) << journal;
}

TEST(MailStore, ForgetsWhatTheServerNoLongerLists) {
  StoreDir dir;
  auto store = OpenOk(dir.path);
  for (const char* uid : {"a", "b", "c"}) Deliver(*store, uid, std::string(uid) + "\r\n");
  const std::string listed[] = {"b", "x"};
  ASSERT_TRUE(store->Forget(listed).ok());
  EXPECT_FALSE(store->Holds("a"));
  EXPECT_TRUE(store->Holds("b"));
  EXPECT_FALSE(store->Holds("c"));
  // Delivered files stay; only the journal forgets.
  EXPECT_EQ(dir.Messages(), (std::multiset<std::string>{"a\n", "b\n", "c\n"}));
  // Appends after the rewrite go to the new journal.
  Deliver(*store, "d", "d\r\n");
  store->Close();
  store.reset();
  // A rewrite a crash interrupted leaves a file beside the journal, which is not read.
  std::ofstream(dir.path + "/mirvo-alice@127.0.0.1%3A110.journal.new") << "half";
  store = OpenOk(dir.path);
  EXPECT_EQ(store->Count(), 2u);
  EXPECT_TRUE(store->Holds("b"));
  EXPECT_TRUE(store->Holds("d"));
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/mirvo-alice@127.0.0.1%3A110.journal.new"));
  const std::string journal = JournalOf(dir);
  EXPECT_EQ(journal.find("S 61 "), std::string::npos) << journal;  // "a"
}

TEST(MailStore, UniqueIdsOfAnyBytesAndNames) {
  StoreDir dir;
  auto store = OpenOk(dir.path);
  const std::string uids[] = {"a/b", "x:2,S", ",U=61,A=0", std::string("\0\n ", 3), "."};
  for (const std::string& uid : uids) Deliver(*store, uid, uid + "\r\n");
  store.reset();  // no Close: the reopen looks through new/ as well
  store = OpenOk(dir.path);
  for (const std::string& uid : uids) EXPECT_TRUE(store->Holds(uid)) << uid;
  EXPECT_EQ(store->Count(), std::size(uids));
}

}  // namespace
}  // namespace mirvo::testing
