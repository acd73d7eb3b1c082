// SPDX-License-Identifier: MIT
// FetchNewMessages: every message whose unique id the store has not received from this
// account is retrieved and delivered to MailStore, each exactly once whatever fails.
//
//   UIDL                 the listing; the journal forgets the ids the server no longer lists
//   CAPA, RETR ...       the new messages, in the batch RetrieveMessages uses; each message
//                        is written to the store and raises the events RetrieveMessages
//                        raises; the messages of each arrival (at most BatchMessages) are
//                        then made durable together, and each raises MessageStored
//   DELE ..., QUIT       only with LeaveOnServer False: every listed message the store holds,
//                        after all of them are durable; QUIT commits and ends the session
//
// CommandComplete(FetchNew, outcome) ends the fetch, as it ends every command; the store's
// lock is let go before it is raised. A message is deleted on the server only once it is
// durable, and a crash anywhere leaves the store and the server consistent (MailStore.h).
#include <string>
#include <unordered_set>

#include "control/Fetch.h"
#include "control/Listing.h"
#include "control/ModMirvo.h"
#include "control/TypeLibrary.h"

namespace mirvo {

using platform::Variant;

void Pop3Mail::FetchNewMessages() {
  if (!OwnsRecord() || PopState.ConnState != Ready || PopState.CurCommand != CmdNone) {
    RaiseError(texts::NotConnect);
    return;
  }
  if (mailStore_.empty()) {
    RaiseError(texts::FillProperties);
    return;
  }
  PopState.CurCommand = UIDL;
  Retrieval.owesComplete = true;
  Retrieval.command = FetchNew;
  Retrieval.allOk = true;
  fetch_ = std::make_unique<FetchRecord>();
  store::Status status;
  fetch_->store =
      store::MailStore::Open(mailStore_, store::AccountKey(User(), PopServer(), PopPort()), status);
  if (!fetch_->store) {
    RaiseError(status.code == store::Status::InUse ? std::string(texts::StoreInUse)
                                                   : std::string(texts::CannotStore) + status.reason);
    return EndFetch(OutcomeErr);
  }
  Progress.singleLine = false;
  SendLine("UIDL");
  StartReplyWait();
}

void Pop3Mail::FetchSteps() {
  switch (PopState.CurCommand) {
    case UIDL:
      return FetchUidSteps();
    case RETR:
      return BatchSteps();
    case DELE:
      return DeleteSteps();
    case QUIT:
      return FetchQuitSteps();
    default:
      EmptyRecvBuffer();
      return;
  }
}

void Pop3Mail::FetchUidSteps() {
  TakenReply reply;
  switch (ScanMultiLine(UIDL, reply)) {
    case Reply::Incomplete:
      return;
    case Reply::TooLong:
      return AbandonReply(texts::TooLong);
    case Reply::Refused: {
      EndReplyWait();
      const std::uint32_t attempt = attempt_;
      RaiseError(texts::NoUniqueIds);
      if (attempt != attempt_ || Retrieval.command != FetchNew) return;
      return EndFetch(OutcomeErr);
    }
    case Reply::Complete:
      break;
  }
  EndReplyWait();
  FetchRecord& fetch = *fetch_;
  std::vector<std::string> refused;
  std::unordered_set<std::string_view> seen;
  std::vector<std::int64_t> numbers;
  LineScanner lines;
  while (const auto line = lines.Next(reply.body)) {
    const auto entry = ParseUidLine(*line);
    if (!entry) {
      refused.emplace_back(*line);
      continue;
    }
    // A unique id listed twice names one message for the store: its first.
    if (!seen.insert(entry->uid).second) continue;
    fetch.listedNumbers.push_back(entry->number);
    fetch.listedUids.emplace_back(entry->uid);
    if (!fetch.store->Holds(entry->uid)) {
      numbers.push_back(entry->number);
      fetch.fetchUids.emplace_back(entry->uid);
    }
  }
  const std::uint32_t attempt = attempt_;
  for (const std::string& line : refused) {
    Retrieval.allOk = false;
    RaiseError(line);
    if (attempt != attempt_ || Retrieval.command != FetchNew) return;
  }
  // The journal keeps only what the server still lists, so it stays the mailbox's size.
  if (store::Status s = fetch.store->Forget(fetch.listedUids); !s.ok()) {
    EmptyRecvBuffer();
    RaiseError(std::string(texts::CannotStore) + s.reason);
    if (attempt != attempt_ || Retrieval.command != FetchNew) return;
    return EndFetch(OutcomeErr);
  }
  EmptyRecvBuffer();
  if (numbers.empty()) return FetchRetrieved();
  Retrieval.numbers = std::move(numbers);
  StartBatch(1, static_cast<std::int64_t>(Retrieval.numbers.size()));
}

namespace {

// A batch is made durable at the end of each arrival, and sooner once it holds this many
// messages or bytes: each message keeps a file open until its batch is flushed.
constexpr std::size_t BatchMessages = 128;
constexpr std::size_t BatchBytes = 8 * 1024 * 1024;

}  // namespace

void Pop3Mail::DeliverMessage(std::int64_t position, TakenReply& reply) {
  // After a failure of the store the messages still on their way are let go unseen.
  if (fetch_->stopped) return;
  const std::size_t index = static_cast<std::size_t>(position - 1);
  const std::string uid = fetch_->fetchUids[index];
  const auto number = static_cast<std::int16_t>(Retrieval.numbers[index]);
  const std::uint32_t attempt = attempt_;
  auto fetching = [&] {
    return attempt == attempt_ && Retrieval.command == FetchNew && fetch_ && fetch_->store &&
           !fetch_->stopped;
  };
  // Written before the events, which may take the reply's memory over.
  if (store::Status s = fetch_->store->Write(uid, reply.body); !s.ok()) {
    // The messages before this one are made durable first; none after it.
    StoreBatch();
    if (fetching()) StopFetch(s.reason);
    return;
  }
  RaiseMessage(reply.body, &reply);
  // The host may have closed, or ended the fetch, from a handler: the message stays unsaved.
  if (!fetching()) return;
  fetch_->store->Accept();
  fetch_->batchNumbers.push_back(number);
  if (fetch_->store->Batched() >= BatchMessages || fetch_->store->BatchedBytes() >= BatchBytes)
    StoreBatch();
}

bool Pop3Mail::FetchHasBatch() const {
  return fetch_ && fetch_->store && fetch_->store->Batched() > 0;
}

void Pop3Mail::StoreBatch() {
  if (!fetch_ || !fetch_->store) return;
  std::vector<store::MailStore::Stored> stored;
  const store::Status s = fetch_->store->Flush(stored);
  FetchRecord& fetch = *fetch_;
  for (store::MailStore::Stored& message : stored) {
    fetch.unannounced.push_back(
        {fetch.batchNumbers.front(), std::move(message.uid), std::move(message.path)});
    fetch.batchNumbers.pop_front();
  }
  // What the flush dropped is not stored.
  fetch.batchNumbers.clear();
  const std::uint32_t attempt = attempt_;
  AnnounceStored();
  if (!s.ok() && attempt == attempt_ && Retrieval.command == FetchNew && fetch_ &&
      !fetch_->stopped)
    StopFetch(s.reason);
}

void Pop3Mail::AnnounceStored() {
  // One at a time from the record: a handler that ends the fetch (and so announces the rest
  // itself, before CommandComplete) leaves nothing here to announce twice.
  const std::uint32_t attempt = attempt_;
  while (attempt == attempt_ && fetch_ && !fetch_->unannounced.empty()) {
    FetchRecord::Durable durable = std::move(fetch_->unannounced.front());
    fetch_->unannounced.pop_front();
    std::int16_t Number = durable.number;
    std::string Uid = std::move(durable.uid);
    std::string Path = std::move(durable.path);
    Variant args[] = {Variant::RefInteger(&Number), Variant::RefString(&Uid),
                      Variant::RefString(&Path)};
    Raise(eventid::MessageStored, args);
  }
}

void Pop3Mail::StopFetch(const std::string& reason) {
  fetch_->stopped = true;
  Retrieval.allOk = false;
  // No more RETRs go out; the replies already asked for are read and dropped, so the
  // conversation stays in step.
  Retrieval.last = Retrieval.next - 1;
  RaiseError(std::string(texts::CannotStore) + reason);
}

void Pop3Mail::FetchRetrieved() {
  // Every new message is made durable before anything is deleted.
  const std::uint32_t attempt = attempt_;
  StoreBatch();
  if (attempt != attempt_ || Retrieval.command != FetchNew || !fetch_ || !fetch_->store) return;
  if (fetch_->stopped || leaveOnServer_) return EndFetch(Retrieval.allOk ? OutcomeOk : OutcomeErr);
  std::vector<std::int64_t> held;
  for (std::size_t i = 0; i < fetch_->listedUids.size(); ++i) {
    if (fetch_->store->Holds(fetch_->listedUids[i])) held.push_back(fetch_->listedNumbers[i]);
  }
  if (held.empty()) {
    PopState.CurCommand = QUIT;
    SendLine("QUIT");
    StartReplyWait();
    return;
  }
  PopState.CurCommand = DELE;
  Retrieval.deleting = true;
  Retrieval.numbers = std::move(held);
  Retrieval.next = 1;
  Retrieval.last = static_cast<std::int64_t>(Retrieval.numbers.size());
  Retrieval.inFlight = 0;
  Retrieval.inFlightBytes = 0;
  SendWindow();
  StartReplyWait();
}

void Pop3Mail::DeleteSteps() {
  const std::uint32_t attempt = attempt_;
  while (attempt == attempt_ && PopState.CurCommand == DELE && Retrieval.command == FetchNew) {
    const auto line = StatusLine();
    if (!line) return;
    (void)MessageAnswered();
    if (!StartsWith(*line, "+OK")) {
      Retrieval.allOk = false;
      RaiseError(std::string(*line));
      if (attempt != attempt_ || PopState.CurCommand != DELE || Retrieval.command != FetchNew)
        return;
    }
    if (Retrieval.inFlight == 0 && Retrieval.next > Retrieval.last) {
      // QUIT commits the deletions.
      Retrieval.deleting = false;
      EmptyRecvBuffer();
      PopState.CurCommand = QUIT;
      SendLine("QUIT");
      StartReplyWait();
      return;
    }
    StartReplyWait();
  }
}

void Pop3Mail::FetchQuitSteps() {
  const auto line = StatusLine();
  if (!line) return;
  const std::uint32_t attempt = attempt_;
  if (!StartsWith(*line, "+OK")) {
    // The server has not committed the deletions.
    Retrieval.allOk = false;
    RaiseError(std::string(*line));
    if (attempt != attempt_ || Retrieval.command != FetchNew) return;
  }
  // The session is over: the connection ends here, as the server ends it.
  EmptyRecvBuffer();
  Winsock1->Close();
  socketOpen_ = false;
  PopState.ConnState = Closed;
  Timer1->SetEnabled(false);
  EndFetch(Retrieval.allOk ? OutcomeOk : OutcomeErr);
}

void Pop3Mail::EndFetch(std::int16_t outcome) {
  EmptyRecvBuffer();
  PopState.CurCommand = CmdNone;
  PopState.ReceivedCount = 0;
  Retrieval.batch = false;
  Retrieval.deleting = false;
  Retrieval.numbers.clear();
  CompleteCommand(outcome);
}

void Pop3Mail::ReleaseStore() {
  if (!fetch_) return;
  // Anything accepted and not flushed is dropped (the fetch flushes before it ends), so it
  // stays on the server and the next fetch gets it again.
  if (fetch_->store) fetch_->store->Close();
  fetch_.reset();
}

}  // namespace mirvo
