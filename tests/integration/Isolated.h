// SPDX-License-Identifier: MIT
// Whether this process runs where nothing can reach another machine, as in a network
// namespace of its own (`unshare -rn`): a test that looks up a name that must not resolve runs
// only there, so no query ever goes to a DNS server.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace test {

// The interface a line of a route table names: the first word of an IPv4 route, the last of
// an IPv6 one.
inline std::string RouteInterface(const std::string& line, bool v4) {
  std::istringstream words(line);
  std::string word;
  std::string name;
  while (words >> word) {
    name = word;
    if (v4) break;
  }
  return name;
}

// No IPv4 or IPv6 route through any interface but loopback, and both tables readable.
[[nodiscard]] inline bool NoRouteLeavesTheMachine() {
  for (const bool v4 : {true, false}) {
    std::ifstream in(v4 ? "/proc/net/route" : "/proc/net/ipv6_route");
    if (!in) return false;
    std::string line;
    if (v4) std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      const std::string name = RouteInterface(line, v4);
      if (!name.empty() && name != "lo") return false;
    }
  }
  return true;
}

}  // namespace test
