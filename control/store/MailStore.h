// SPDX-License-Identifier: MIT
// The mail store: a Maildir that messages are delivered into exactly once per account, with a
// journal of the unique ids each account has delivered. Only this room touches the file system.
//
// A message is durable once its file is written to tmp/, flushed, renamed into new/, the
// directory flushed, and its unique id appended to the account's journal. Messages are made
// durable in batches: each is written to tmp/ as it comes (its write-back to the disk started
// at once), and Flush then flushes every file of the batch, renames them into new/ in order,
// flushes new/ once and appends their records in one write. A crash between a rename and the
// journal leaves a file in new/ (or cur/, once a reader has moved it) whose name carries the
// account and the unique id; the next Open finds it and records it, so it is never delivered
// twice. A crash before the rename leaves at most a file in tmp/, which the next Open removes.
// docs/mail-store.md describes the files.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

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

  // Writes the message (its text as the server sent it, see MaildirText) to tmp/ and starts
  // writing it to the disk. Accept adds it to the batch; Flush makes the batch durable. On
  // failure nothing of it is left.
  Status Write(std::string_view uid, std::string_view wire);
  // Adds the message Write has just written to the batch.
  void Accept();
  // Drops a written message that was not accepted.
  void Discard();
  // The messages accepted and not flushed yet, and their bytes.
  [[nodiscard]] std::size_t Batched() const { return batch_.size(); }
  [[nodiscard]] std::size_t BatchedBytes() const { return batchBytes_; }

  // A message made durable: its unique id and its absolute path in new/.
  struct Stored {
    std::string uid;
    std::string path;
  };
  // Makes the batch durable, in the order it was accepted, and appends each message made
  // durable to `stored`. On failure the messages before the one that failed are durable,
  // recorded and in `stored`; that one and those after it are dropped, and nothing of them is
  // left (a failure that concerns the whole batch, flushing new/ or the journal, drops all).
  Status Flush(std::vector<Stored>& stored);

  // Ends the session cleanly: the next Open need not look for interrupted deliveries. What
  // was written and not flushed is dropped.
  void Close();

 private:
  // A message written to tmp/: its file there, still open until the batch is flushed.
  struct Written {
    std::string name;
    std::string uid;
    files::File file;
    std::size_t bytes = 0;
  };

  MailStore() = default;
  Status Recover();
  Status AppendRecords(std::string_view records);
  Status MarkSession(char state);
  void Drop(Written& message);

  std::string root_;         // absolute, without a trailing slash
  std::string journalPath_;
  std::string tag_;          // the account's mark in file names
  std::string header_;       // the journal's first line
  std::uint32_t pid_ = 0;    // with random_, what tells this session's file names from others'
  std::uint32_t random_ = 0;
  files::File lock_;         // holds the account's lock, and the session state byte
  files::File journal_;
  bool dirty_ = false;       // the session state on disk says "deliveries in progress"
  std::unordered_set<std::string> uids_;
  Written written_;          // the message Write wrote, until Accept or Discard
  std::vector<Written> batch_;  // accepted, in order, until Flush
  std::size_t batchBytes_ = 0;
  std::string text_;         // the file text of a message, while it is written
  std::uint32_t sequence_ = 0;
};

}  // namespace mirvo::store
