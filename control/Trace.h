// SPDX-License-Identifier: MIT
// What the protocol trace shows of the lines the control sends: every line as it went out,
// but for the secrets in it, which show as "***". The redaction follows the client's own
// state, so a login mechanism needs no rule of its own: every line sent while an AUTH
// exchange is in progress is a SASL response and is hidden whole.
#pragma once

#include <string>
#include <string_view>

namespace mirvo {

class TraceRedactor {
 public:
  // `line` (without CR LF) as the trace shows it. Call for every line sent, in order.
  [[nodiscard]] std::string Sent(std::string_view line);
  // Call for every status line received (not for the "+ " continuations of an AUTH
  // exchange): a "+OK" or "-ERR" ends the exchange.
  void Received(std::string_view statusLine);
  // A new connection: no exchange is in progress.
  void Reset() { inAuth_ = false; }

 private:
  bool inAuth_ = false;  // "AUTH <mechanism>" went out and the server has not yet ended it
};

}  // namespace mirvo
