// SPDX-License-Identifier: MIT
#include "control/Scanning.h"

#include <algorithm>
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

std::size_t FindDashLine(std::string_view body, std::size_t from) {
  for (std::size_t at = std::max(from, CRLF.size());; ++at) {
    at = body.find("--", at);
    if (at == std::string_view::npos || body.compare(at - CRLF.size(), CRLF.size(), CRLF) == 0)
      return at;
  }
}

namespace {

// Hands `take` each stretch of `body` that stays once the leading "." of every line that
// begins with one is dropped, in order.
template <class Take>
void ForEachUnstuffedRun(std::string_view body, Take take) {
  std::size_t pos = body.starts_with('.') ? 1 : 0;
  // Jumps from one "." to the next and looks behind it for the line end: dots are far rarer
  // than line ends (base64 has none), so this touches each byte about once.
  for (std::size_t dot = pos;;) {
    const void* found =
        dot < body.size() ? std::memchr(body.data() + dot, '.', body.size() - dot) : nullptr;
    if (!found) return take(body.substr(pos));
    dot = static_cast<std::size_t>(static_cast<const char*>(found) - body.data());
    if (dot >= pos + CRLF.size() && body.compare(dot - CRLF.size(), CRLF.size(), CRLF) == 0) {
      take(body.substr(pos, dot - pos));
      pos = dot + 1;
    }
    ++dot;
  }
}

// The same for `text`, starting `offset` bytes into a body whose extra dots `stuffing` lists;
// searches when it lists too few.
template <class Take>
void ForEachUnstuffedRun(std::string_view text, std::size_t offset, const Stuffing& stuffing,
                         Take take) {
  if (stuffing.more) return ForEachUnstuffedRun(text, take);
  std::size_t pos = 0;
  auto dot = std::lower_bound(stuffing.at.begin(), stuffing.at.end(), offset);
  for (; dot != stuffing.at.end() && *dot - offset < text.size(); ++dot) {
    take(text.substr(pos, *dot - offset - pos));
    pos = *dot - offset + 1;
  }
  take(text.substr(pos));
}

// Appends `text`, which starts `offset` bytes into a body whose extra dots `stuffing` lists,
// to `out` without those dots.
void AppendUnstuffed(std::string& out, std::string_view text, std::size_t offset,
                     const Stuffing& stuffing) {
  ForEachUnstuffedRun(text, offset, stuffing, [&](std::string_view run) { out.append(run); });
}

}  // namespace

std::size_t DotUnstuffDown(char* to, std::string_view text, std::size_t offset,
                           const Stuffing& stuffing) {
  // Each run moves only backwards, over bytes already passed.
  std::size_t out = 0;
  ForEachUnstuffedRun(text, offset, stuffing, [&](std::string_view run) {
    if (run.data() != to + out) std::memmove(to + out, run.data(), run.size());
    out += run.size();
  });
  return out;
}

std::size_t DotUnstuffInPlace(char* text, std::size_t size, std::size_t offset,
                              const Stuffing& stuffing) {
  return DotUnstuffDown(text, std::string_view(text, size), offset, stuffing);
}

std::string DotUnstuff(std::string_view text, std::size_t offset, const Stuffing& stuffing) {
  std::string out;
  out.reserve(text.size());
  AppendUnstuffed(out, text, offset, stuffing);
  return out;
}

void EarlyCopy::Extend(std::string_view body, std::size_t end, const Stuffing& stuffing) {
  if (end <= copied) return;
  AppendUnstuffed(text, body.substr(copied, end - copied), copied, stuffing);
  copied = end;
}

std::string EarlyCopy::Take(std::string_view body, std::size_t end, const Stuffing& stuffing) {
  if (end >= copied) {
    Extend(body, end, stuffing);
  } else {
    // Copied past the part's end: drop those bytes, and the dots they lost.
    const auto from = std::lower_bound(stuffing.at.begin(), stuffing.at.end(), start);
    const auto to = std::lower_bound(from, stuffing.at.end(), end);
    text.resize(end - start - static_cast<std::size_t>(to - from));
  }
  return std::move(text);
}

std::size_t DotUnstuffInPlace(char* text, std::size_t size) {
  return DotUnstuffInPlace(text, size, 0, NotNoted);
}

std::string DotUnstuff(std::string_view body) { return DotUnstuff(body, 0, NotNoted); }

}  // namespace mirvo
