#include "control/Scanning.h"

#include <cstring>

namespace mirvo {

namespace {

constexpr std::string_view CRLF = "\r\n";

}  // namespace

std::optional<std::string_view> LineScanner::Next(std::string_view buffer) {
  if (searched_ > buffer.size()) return std::nullopt;
  for (;;) {
    const std::size_t lf = buffer.find('\n', searched_);
    if (lf == std::string_view::npos) {
      searched_ = buffer.size();
      return std::nullopt;
    }
    searched_ = lf + 1;
    // The CR belongs to this line only if it is not before the line's start.
    if (lf > lineStart_ && buffer[lf - 1] == '\r') {
      const std::string_view line = buffer.substr(lineStart_, searched_ - lineStart_);
      lineStart_ = searched_;
      return line;
    }
  }
}

namespace {

// Hands `take` each stretch of `body` that stays once the leading "." of every line that
// begins with one is dropped, in order.
template <class Take>
void ForEachUnstuffedRun(std::string_view body, Take take) {
  std::size_t pos = body.starts_with('.') ? 1 : 0;
  for (;;) {
    const std::size_t hit = body.find("\r\n.", pos);
    if (hit == std::string_view::npos) return take(body.substr(pos));
    take(body.substr(pos, hit + CRLF.size() - pos));
    pos = hit + CRLF.size() + 1;
  }
}

}  // namespace

std::size_t DotUnstuffInPlace(char* text, std::size_t size) {
  // Each run moves only backwards, over bytes the search has passed already.
  std::size_t out = 0;
  ForEachUnstuffedRun(std::string_view(text, size), [&](std::string_view run) {
    if (run.data() != text + out) std::memmove(text + out, run.data(), run.size());
    out += run.size();
  });
  return out;
}

std::string DotUnstuff(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  ForEachUnstuffedRun(body, [&](std::string_view run) { out.append(run); });
  return out;
}

}  // namespace mirvo
