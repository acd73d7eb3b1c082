// SPDX-License-Identifier: MIT
// The protocol trace (TraceProtocol, ProtocolTrace) and ResponseCode: what the control learns
// from each line it sends and each status or listing line it receives. Message bodies are
// never traced.
#include <string>

#include "control/ModMirvo.h"
#include "control/Pop3Mail.h"
#include "control/ResponseCode.h"
#include "control/Scanning.h"
#include "control/TypeLibrary.h"

namespace mirvo {

using platform::Variant;

namespace {

std::string_view WithoutLineEnd(std::string_view line) {
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  return line;
}

}  // namespace

void Pop3Mail::TraceSent(std::string_view line, bool sent) {
  // The redactor follows every line, traced or not, so that turning the trace on in the middle
  // of a login still hides what must be hidden.
  std::string shown = redactor_.Sent(WithoutLineEnd(line));
  if (traceProtocol_ && sent) traceQueue_.push_back({TraceSentLine, std::move(shown)});
}

void Pop3Mail::NoteStatusLine(std::string_view line) {
  // A SASL challenge ("+ ...") is traced, but is no status line.
  const bool challenge = StartsWith(line, "+") && !StartsWith(line, "+OK");
  if (!challenge) responseCode_ = ResponseCodeOf(line);
  redactor_.Received(line);
  if (traceProtocol_) traceQueue_.push_back({TraceReceived, std::string(WithoutLineEnd(line))});
}

void Pop3Mail::TraceListing(std::string_view body) {
  if (!traceProtocol_) return;
  LineScanner lines;
  while (const auto line = lines.Next(body)) {
    // As it came: the dot that was taken off a line that begins with one goes back on.
    std::string shown = line->starts_with('.') ? "." : "";
    shown += WithoutLineEnd(*line);
    traceQueue_.push_back({TraceReceived, std::move(shown)});
  }
  traceQueue_.push_back({TraceReceived, "."});
}

void Pop3Mail::FlushTrace() noexcept {
  // A handler may send (and so queue) more, or raise another event that flushes: each line is
  // taken off before it is raised, so each is raised once and in order.
  // Runs where nothing may be thrown (on leaving a method, after a notification).
  try {
    while (!traceQueue_.empty()) {
      TracedLine next = std::move(traceQueue_.front());
      traceQueue_.pop_front();
      std::int16_t Direction = next.direction;
      Variant args[] = {Variant::RefInteger(&Direction), Variant::RefString(&next.line)};
      RaiseNow(eventid::ProtocolTrace, args);
    }
  } catch (...) {
    traceQueue_.clear();
  }
}

}  // namespace mirvo
