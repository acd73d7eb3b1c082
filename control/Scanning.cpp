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

std::size_t DotUnstuffInPlace(char* text, std::size_t size) {
  const std::string_view body(text, size);
  std::size_t out = 0;
  std::size_t pos = body.starts_with('.') ? 1 : 0;
  for (;;) {
    const std::size_t hit = body.find("\r\n.", pos);
    const std::size_t stop = hit == std::string_view::npos ? size : hit + CRLF.size();
    if (out != pos) std::memmove(text + out, text + pos, stop - pos);
    out += stop - pos;
    if (hit == std::string_view::npos) return out;
    pos = stop + 1;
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
