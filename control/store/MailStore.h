// SPDX-License-Identifier: MIT
// The mail store: a Maildir that messages are delivered into exactly once per account, with a
// journal of the unique ids each account has delivered. Only this room touches the file system.
//
// A message is durable once its file is written to tmp/, flushed, renamed into new/, the
// directory flushed, and its unique id appended to the account's journal. A crash
// between the rename and the journal leaves a file in new/ (or cur/, once a reader has moved
// it) whose name carries the account and the unique id; the next Open finds it and records it,
// so it is never delivered twice. A crash before the rename leaves at most a file in tmp/,
// which the next Open removes. docs/mail-store.md describes the files.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "control/store/Files.h"

namespace mirvo::store {

// What an operation of the store came to; `reason` is the system's, when it failed.
struct [[nodiscard]] Status {
  enum Code : std::uint8_t { Ok, InUse, Failed };
  Code code = Ok;
  std::string reason;
  [[nodiscard]] bool ok() const { return code == Ok; }
};

// The account a journal belongs to: "user@server:port", as the fetch names it.
[[nodiscard]] std::string AccountKey(std::string_view user, std::string_view server,
                                     std::int32_t port);

// The file text of a message as a POP3 server sends it (dot-stuffed, lines ending in CR LF):
// the leading dot of each line that begins with one dropped, and each CR LF turned into LF.
[[nodiscard]] std::string MaildirText(std::string_view wire);

class MailStore {
 public:
  // Opens the Maildir at `root` (cur/, new/ and tmp/ created when missing) for `account`:
  // takes the account's lock (InUse when another store holds it, in this process or another),
  // reads the journal, and after an interrupted session records the messages delivered but not
  // journalled and removes what the session left in tmp/.
  [[nodiscard]] static std::unique_ptr<MailStore> Open(std::string_view root,
                                                       std::string_view account, Status& status);
  ~MailStore();
  MailStore(const MailStore&) = delete;
  MailStore& operator=(const MailStore&) = delete;

  // Whether the account has delivered the message with this unique id.
  [[nodiscard]] bool Holds(std::string_view uid) const { return uids_.contains(std::string(uid)); }
  [[nodiscard]] std::size_t Count() const { return uids_.size(); }

  // Forgets every unique id not in `listed` (the ids the server lists now), rewriting the
  // journal in one atomic step when any is forgotten. The delivered files stay.
  Status Forget(std::span<const std::string> listed);

  // Writes the message (its text as the server sent it, see MaildirText) to tmp/ and flushes
  // it; Commit makes it durable. On failure nothing of it is left.
  Status Write(std::string_view uid, std::string_view wire);
  // Makes the written message durable and sets `path` to its absolute path in new/.
  Status Commit(std::string& path);
  // Drops a written message that was not committed.
  void Discard();

  // Ends the session cleanly: the next Open need not look for interrupted deliveries.
  void Close();

 private:
  MailStore() = default;
  Status Recover();
  Status AppendRecord(std::string_view uid, std::string_view name);
  Status MarkSession(char state);

  std::string root_;         // absolute, without a trailing slash
  std::string journalPath_;
  std::string tag_;          // the account's mark in file names
  std::string header_;       // the journal's first line
  files::File lock_;         // holds the account's lock, and the session state byte
  files::File journal_;
  bool dirty_ = false;       // the session state on disk says "deliveries in progress"
  std::unordered_set<std::string> uids_;
  std::string pendingName_;  // the file in tmp/ that Write made, until Commit or Discard
  std::string pendingUid_;
  std::uint32_t sequence_ = 0;
};

}  // namespace mirvo::store
