// SPDX-License-Identifier: MIT
// Server text from the input against a control that logs in and then sends the command whose
// code is in the low four bits of the first byte whenever it is free (10 to 15 only log in). The server
// answers in turns: each of the first three lines (greeting, USER and PASS replies) on its own,
// then the rest. The second byte seeds where each turn is cut into arrivals (0: whole turns).
// Bits 6 and 7 of the first byte make the server close, or every timer run out, at the end.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/Session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  using namespace mirvo;
  const int command = data[0] & 15;
  std::uint32_t seed = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  fuzz::Session s;
  s.control->InitNew();
  s.control->User("alice");
  s.control->Password("secret");
  s.control->PopServer("127.0.0.1");
  s.control->PopConnect();
  s.socket().Accept();
  std::vector<std::size_t> turnEnds;
  for (std::size_t pos = 0; turnEnds.size() < 3 && (pos = text.find("\r\n", pos)) != text.npos;)
    turnEnds.push_back(pos += 2);
  turnEnds.push_back(text.size());
  std::size_t at = 0;
  for (const std::size_t end : turnEnds) {
    while (at < end) {
      if (command <= CAPA && PopState.ConnState == Ready && PopState.CurCommand == CmdNone)
        s.control->Command(static_cast<std::int16_t>(command), 1);
      std::size_t n = end - at;
      if (seed != 0) {
        seed = seed * 1103515245u + 12345u;
        n = std::min<std::size_t>(n, 1 + (seed >> 16) % 64);
      }
      s.socket().Arrive(text.substr(at, n));
      at += n;
    }
  }
  if (data[0] & 0x40) s.socket().PeerClose();
  if (data[0] & 0x80)
    for (auto* timer : s.components.timers) timer->Fire();
  return 0;
}
