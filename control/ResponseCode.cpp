// SPDX-License-Identifier: MIT
#include "control/ResponseCode.h"

#include "control/Scanning.h"

namespace mirvo {

std::string ResponseCodeOf(std::string_view statusLine) {
  std::string_view rest;
  // Only a code right after the status word and a single space counts: "+OK[X]" and "+OK  [X]"
  // both yield "".
  if (StartsWith(statusLine, "+OK [")) {
    rest = statusLine.substr(5);
  } else if (StartsWith(statusLine, "-ERR [")) {
    rest = statusLine.substr(6);
  } else {
    return {};
  }
  const std::size_t end = rest.find(']');
  // "[]" and an unclosed bracket both give no code; for "-ERR [IN-USE] mailbox locked", end is 6
  // and the code is "IN-USE".
  if (end == 0 || end == std::string_view::npos) return {};
  // Levels are runs of printable characters but " " and "]", parted by "/".
  std::string code(rest.substr(0, end));
  bool levelEmpty = true;
  for (char& c : code) {
    if (c <= ' ' || c == 0x7f) return {};
    if (c == '/') {
      if (levelEmpty) return {};
      levelEmpty = true;
      continue;
    }
    levelEmpty = false;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // A trailing "/", as in "SYS/", leaves the last level empty, so the whole code is refused.
  return levelEmpty ? std::string() : code;
}

}  // namespace mirvo
