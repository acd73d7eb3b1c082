// SPDX-License-Identifier: MIT
// The progress of one message's retrieval as TransferProgress reports it: the bytes of the
// message received so far against the size the server announced for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace mirvo {

// The sizes a LIST reply of this connection gave, by message number.
using ListedSizes = std::unordered_map<std::int64_t, std::int32_t>;

// The size a "+OK" status line announces ("+OK 1234 octets", "+OK 1234"), if any.
[[nodiscard]] std::optional<std::int32_t> OctetsOf(std::string_view statusLine);

class TransferMeter {
 public:
  // Between two reports at least this many bytes arrive.
  static constexpr std::int64_t Step = 64 * 1024;

  // A message's reply has begun with `statusLine`. Its total is the size the line announces,
  // else the one LIST gave, else unknown (-1).
  void Start(std::int64_t number, std::string_view statusLine, const ListedSizes& listed);
  // Whether a report is due now that `received` bytes of the message are in; the report's
  // Received is then Reported(). Never at the end: Finish says that.
  [[nodiscard]] bool Due(std::int64_t received);
  [[nodiscard]] std::int32_t Reported() const { return reported_; }
  [[nodiscard]] std::int32_t Total() const { return total_; }
  [[nodiscard]] std::int16_t Number() const { return number_; }
  [[nodiscard]] bool Started() const { return started_; }
  void Stop() { started_ = false; }

 private:
  bool started_ = false;
  std::int16_t number_ = 0;
  std::int32_t total_ = -1;
  std::int32_t reported_ = 0;
  std::int64_t reportedAt_ = 0;  // what had arrived at the last report
};

}  // namespace mirvo
