// SPDX-License-Identifier: MIT
#include "control/Transfer.h"

#include <algorithm>
#include <climits>

#include "control/Scanning.h"

namespace mirvo {
namespace {

std::int32_t Capped(std::int64_t n) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, INT32_MIN, INT32_MAX));
}

}  // namespace

std::optional<std::int32_t> OctetsOf(std::string_view statusLine) {
  if (!StartsWith(statusLine, "+OK ")) return std::nullopt;
  std::size_t i = 4;
  std::int64_t n = 0;
  const std::size_t first = i;
  for (; i < statusLine.size() && statusLine[i] >= '0' && statusLine[i] <= '9'; ++i) {
    n = std::min<std::int64_t>(n * 10 + (statusLine[i] - '0'), INT32_MAX);
  }
  if (i == first) return std::nullopt;
  // The number must stand alone: "+OK 2nd try" announces nothing.
  if (i < statusLine.size() && statusLine[i] != ' ' && statusLine[i] != '\r') return std::nullopt;
  return static_cast<std::int32_t>(n);
}

void TransferMeter::Start(std::int64_t number, std::string_view statusLine,
                          const ListedSizes& listed) {
  started_ = true;
  number_ = static_cast<std::int16_t>(std::clamp<std::int64_t>(number, INT16_MIN, INT16_MAX));
  reported_ = 0;
  reportedAt_ = 0;
  if (const auto octets = OctetsOf(statusLine)) {
    total_ = *octets;
  } else if (const auto it = listed.find(number); it != listed.end()) {
    total_ = it->second;
  } else {
    total_ = -1;
  }
}

bool TransferMeter::Due(std::int64_t received) {
  if (!started_ || received - reportedAt_ < Step) return false;
  reportedAt_ = received;
  // What has arrived may run past the announced size by the extra dots of stuffed lines and
  // the end line; the total is reached only when the message is complete.
  reported_ = Capped(total_ >= 0 ? std::min<std::int64_t>(received, total_) : received);
  return true;
}

}  // namespace mirvo

// The control's side: when TransferProgress is raised.

#include "control/ModMirvo.h"
#include "control/Pop3Mail.h"
#include "control/TypeLibrary.h"

namespace mirvo {

std::int64_t Pop3Mail::MessageAwaited() const {
  // Replies come in the order of the commands: the oldest RETR in flight is answered next.
  return Retrieval.batch ? Retrieval.next - Retrieval.inFlight : retrNumber_;
}

void Pop3Mail::ReportTransfer() {
  if (!transfer_.Started() || Progress.bodyStart == 0) return;
  const std::size_t arrived = PopState.RecvBuffer.size() - Retrieval.consumed - Progress.bodyStart;
  if (!transfer_.Due(static_cast<std::int64_t>(arrived))) return;
  std::int16_t Number = transfer_.Number();
  std::int32_t Received = transfer_.Reported();
  std::int32_t Total = transfer_.Total();
  platform::Variant args[] = {platform::Variant::RefInteger(&Number),
                              platform::Variant::RefLong(&Received),
                              platform::Variant::RefLong(&Total)};
  Raise(eventid::TransferProgress, args);
}

bool Pop3Mail::FinishTransfer(const TakenReply& reply) {
  if (!transfer_.Started()) return true;
  transfer_.Stop();
  // The message as the host gets it: without the extra dots of its stuffed lines, when all of
  // them were noted.
  const std::size_t dots = reply.stuffing.more ? 0 : reply.stuffing.at.size();
  std::int16_t Number = transfer_.Number();
  std::int32_t Received = static_cast<std::int32_t>(
      std::min<std::size_t>(reply.body.size() - std::min(dots, reply.body.size()), INT32_MAX));
  std::int32_t Total = transfer_.Total();
  platform::Variant args[] = {platform::Variant::RefInteger(&Number),
                              platform::Variant::RefLong(&Received),
                              platform::Variant::RefLong(&Total)};
  const std::uint32_t attempt = attempt_;
  Raise(eventid::TransferProgress, args);
  return attempt == attempt_ && PopState.ConnState == Ready;
}

}  // namespace mirvo
