// SPDX-License-Identifier: MIT
// Retrieving many messages in one call, and the end of every command.
//
// RetrieveMessages asks for messages First..Last with RETR commands kept in flight in a window
// (RFC 2449 pipelining), so the server never waits for the client between messages. A server
// that does not announce PIPELINING in its CAPA reply gets one RETR at a time. Each message
// raises exactly the events a Command with RETR raises, in message order; a "-ERR" for one
// message raises Error with that line and the batch goes on. CommandComplete ends the batch,
// once, as it ends every command.
#include <algorithm>
#include <climits>
#include <string>

#include "control/Message.h"
#include "control/ModMirvo.h"
#include "control/Pop3Mail.h"
#include "control/TypeLibrary.h"

namespace mirvo {

using platform::Variant;

namespace {

// The window of a pipelining server: RETRs in flight, and their bytes. The byte bound keeps
// what waits unanswered far below any socket buffer, so sending never has to wait for reading.
constexpr std::int32_t WindowCommands = 128;
constexpr std::size_t WindowBytes = 2048;

// The line that asks for the message at `position` of the batch.
std::string BatchLine(std::int64_t position) {
  const std::int64_t number =
      Retrieval.numbers.empty() ? position : Retrieval.numbers[static_cast<std::size_t>(position - 1)];
  return (Retrieval.deleting ? "DELE " : "RETR ") + std::to_string(number) + "\r\n";
}

// Whether a CAPA reply line names the PIPELINING capability (names ignore case).
bool IsPipelining(std::string_view line) {
  const std::size_t end = line.find_first_of(" \r");
  return EqualsNoCase(line.substr(0, end), "PIPELINING");
}

}  // namespace

void Pop3Mail::RetrieveMessages(std::int32_t First, std::int32_t Last) {
  const FlushOnExit flush(*this);
  if (PopState.ConnState != Ready || PopState.CurCommand != CmdNone) {
    RaiseError(texts::NotConnect);
    return;
  }
  if (First < 1 || First > Last) {
    RaiseError(texts::CommandNotRecognized);
    return;
  }
  Retrieval.owesComplete = true;
  Retrieval.command = RETR;
  Retrieval.allOk = true;
  Retrieval.numbers.clear();
  StartBatch(First, Last);
}

void Pop3Mail::StartBatch(std::int64_t first, std::int64_t last) {
  PopState.CurCommand = RETR;
  Retrieval.batch = true;
  Retrieval.deleting = false;
  Retrieval.next = first;
  Retrieval.last = last;
  Retrieval.inFlight = 0;
  Retrieval.inFlightBytes = 0;
  Retrieval.metered = 0;
  PopState.ReceivedCount = 0;
  if (Retrieval.pipelining == PipeliningUnknown) {
    // Pipelining is allowed only once the server has said so.
    Retrieval.askingCapa = true;
    SendLine("CAPA");
  } else {
    SendWindow();
  }
  StartReplyWait();
}

void Pop3Mail::SendWindow() {
  const bool pipelined = Retrieval.pipelining == PipeliningYes;
  const std::int32_t maxCommands = pipelined ? WindowCommands : 1;
  std::string lines;
  while (Retrieval.next <= Retrieval.last && Retrieval.inFlight < maxCommands) {
    std::string line = BatchLine(Retrieval.next);
    if (Retrieval.inFlight > 0 && Retrieval.inFlightBytes + line.size() > WindowBytes) break;
    lines += line;
    Retrieval.inFlightBytes += line.size();
    ++Retrieval.inFlight;
    ++Retrieval.next;
  }
  // A line the socket refuses is dropped unreported, as SendLine does.
  if (lines.empty()) return;
  const bool sent = Winsock1->SendData(lines) == platform::SocketStatus::Ok;
  LineScanner each;
  while (const auto line = each.Next(lines)) TraceSent(*line, sent);
}

std::int64_t Pop3Mail::MessageAnswered() {
  // Replies come in the order of the commands: this one answers the oldest in flight.
  const std::int64_t answered = Retrieval.next - Retrieval.inFlight;
  Retrieval.number = answered;
  --Retrieval.inFlight;
  Retrieval.inFlightBytes -= BatchLine(answered).size();
  SendWindow();
  return answered;
}

bool Pop3Mail::CapaSteps() {
  TakenReply reply;
  switch (ScanMultiLine(CAPA, reply)) {
    case Reply::Incomplete:
      return false;
    case Reply::TooLong:
      AbandonReply(texts::TooLong);
      return false;
    case Reply::Refused:
      // A server without CAPA answers "-ERR" and gets one RETR at a time.
      Retrieval.pipelining = PipeliningNo;
      break;
    case Reply::Complete: {
      TraceListing(reply.body);
      Retrieval.pipelining = PipeliningNo;
      LineScanner lines;
      while (const auto line = lines.Next(reply.body))
        if (IsPipelining(*line)) Retrieval.pipelining = PipeliningYes;
      break;
    }
  }
  Retrieval.askingCapa = false;
  SendWindow();
  return true;
}

void Pop3Mail::BatchSteps() {
  // Arrivals during the events of a message (a handler running a nested event loop) only
  // accumulate: the loop below takes them in order once the handler has returned.
  if (inBatchSteps_) return;
  if (Retrieval.askingCapa && !CapaSteps()) return;
  inBatchSteps_ = true;
  const std::uint32_t attempt = attempt_;
  auto stillRunning = [&] {
    return attempt == attempt_ && Retrieval.batch && PopState.ConnState == Ready &&
           PopState.CurCommand == RETR;
  };
  while (stillRunning()) {
    TakenReply reply;
    const Reply kind = ScanMultiLine(RETR, reply);
    if (kind == Reply::Incomplete) {
      // A fetch makes the messages of the arrival durable together, while the server sends
      // the next ones; then looks again at what has arrived.
      if (Retrieval.command == FetchNew && FetchHasBatch()) {
        StoreBatch();
        continue;
      }
      // Everything still unhandled belongs to the message in progress.
      MeterBatchReply(PopState.RecvBuffer.size() - Retrieval.consumed);
      ReportTransfer();
      break;
    }
    if (kind == Reply::TooLong) {
      inBatchSteps_ = false;
      return AbandonReply(texts::TooLong);
    }
    const std::int64_t position = MessageAnswered();
    // Its last count is the reply's own size, never what followed it in the same arrival.
    MeterBatchReply(reply.size);
    Retrieval.metered = 0;
    PopState.ReceivedCount = 0;
    if (!stillRunning()) break;
    if (kind == Reply::Refused) {
      Retrieval.allOk = false;
      RaiseError(reply.text);
    } else if (!FinishTransfer(reply)) {
      // The host ended the session from its handler.
    } else if (Retrieval.command == FetchNew) {
      DeliverMessage(position, reply);
    } else {
      RaiseMessage(reply.body, &reply);
    }
    if (!stillRunning()) break;
    if (Retrieval.inFlight == 0 && Retrieval.next > Retrieval.last) {
      inBatchSteps_ = false;
      return FinishBatch();
    }
  }
  inBatchSteps_ = false;
  if (stillRunning() && Retrieval.consumed > 0) {
    // One move per arrival for what is left, instead of one per message.
    PopState.RecvBuffer.erase(0, Retrieval.consumed);
    Retrieval.consumed = 0;
  }
}

void Pop3Mail::MeterBatchReply(std::size_t received) {
  if (received <= Retrieval.metered) return;
  const std::size_t more = received - Retrieval.metered;
  Retrieval.metered = received;
  // As for one RETR: a count the handler stores is where the message's next bytes add on.
  const long long count =
      PopState.ReceivedCount + static_cast<long long>(std::min<std::size_t>(more, INT32_MAX));
  PopState.ReceivedCount = static_cast<std::int32_t>(std::min<long long>(count, INT32_MAX));
  Variant args[] = {Variant::RefLong(&PopState.ReceivedCount)};
  Raise(eventid::ReceiveMeter, args);
}

void Pop3Mail::FinishBatch() {
  EndReplyWait();
  Retrieval.batch = false;
  EmptyRecvBuffer();
  PopState.ReceivedCount = 0;
  if (Retrieval.command == FetchNew) return FetchRetrieved();
  PopState.CurCommand = CmdNone;
  CompleteCommand(Retrieval.allOk ? OutcomeOk : OutcomeErr);
}

void Pop3Mail::CompleteCommand(std::int16_t outcome) {
  // A fetch makes what it has received durable and lets go of its store however it ends,
  // before the host hears of the end.
  if (Retrieval.command == FetchNew) {
    StoreBatch();
    AnnounceStored();
    ReleaseStore();
  }
  // Once per accepted command, after it has ended, so a handler may send the next.
  if (!Retrieval.owesComplete) return;
  Retrieval.owesComplete = false;
  std::int16_t TypeCommand = Retrieval.command;
  std::int16_t Outcome = outcome;
  Variant args[] = {Variant::RefInteger(&TypeCommand), Variant::RefInteger(&Outcome)};
  Raise(eventid::CommandComplete, args);
}

}  // namespace mirvo
