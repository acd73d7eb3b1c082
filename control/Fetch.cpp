// SPDX-License-Identifier: MIT
// FetchNewMessages: every message whose unique id the store has not received from this
// account is retrieved and delivered to MailStore, each exactly once whatever fails.
//
//   UIDL                 the listing; the journal forgets the ids the server no longer lists
//   CAPA, RETR ...       the new messages, in the batch RetrieveMessages uses; each message
//                        raises the events RetrieveMessages raises, then is made durable and
//                        raises MessageStored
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

void Pop3Mail::DeliverMessage(std::int64_t position, TakenReply& reply) {
  // After a failure of the store the messages still on their way are let go unseen.
  if (fetch_->stopped) return;
  const std::size_t index = static_cast<std::size_t>(position - 1);
  const std::string uid = fetch_->fetchUids[index];
  const auto number = static_cast<std::int16_t>(Retrieval.numbers[index]);
  // Written and flushed before the events, which may take the reply's memory over.
  if (store::Status s = fetch_->store->Write(uid, reply.body); !s.ok()) return StopFetch(s.reason);
  const std::uint32_t attempt = attempt_;
  RaiseMessage(reply.body, &reply);
  // The host may have closed, or ended the fetch, from a handler: the message stays unsaved.
  if (attempt != attempt_ || Retrieval.command != FetchNew || !fetch_ || !fetch_->store) return;
  std::string path;
  if (store::Status s = fetch_->store->Commit(path); !s.ok()) return StopFetch(s.reason);
  std::int16_t Number = number;
  std::string Uid = uid;
  std::string Path = std::move(path);
  Variant args[] = {Variant::RefInteger(&Number), Variant::RefString(&Uid),
                    Variant::RefString(&Path)};
  Raise(eventid::MessageStored, args);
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
  // Every new message is durable by now, or the store has failed.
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
  if (fetch_->store) fetch_->store->Close();
  fetch_.reset();
}

}  // namespace mirvo
