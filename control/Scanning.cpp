#include "control/Scanning.h"

namespace mirvo {

namespace {

constexpr std::string_view CRLF = "\r\n";

constexpr char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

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

bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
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
