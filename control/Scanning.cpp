#include "control/Scanning.h"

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

std::string DotUnstuff(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t pos = body.starts_with('.') ? 1 : 0;
  for (;;) {
    const std::size_t hit = body.find("\r\n.", pos);
    if (hit == std::string_view::npos) break;
    out.append(body.substr(pos, hit + CRLF.size() - pos));
    pos = hit + CRLF.size() + 1;
  }
  out.append(body.substr(pos));
  return out;
}

}  // namespace mirvo
