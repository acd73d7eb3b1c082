#include "control/Scanning.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace mirvo {

namespace {

constexpr std::string_view CRLF = "\r\n";

}  // namespace

void ReserveText(std::string& s, std::size_t size) {
  // Below this, huge pages would not pay for themselves.
  constexpr std::size_t Large = std::size_t{4} << 20;
  if (size <= s.capacity()) return;
  s.reserve(size);
  if (size < Large) return;
  // Only whole pages inside the text's own memory; a hint the kernel may ignore.
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(s.data());
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t last = (start + s.capacity()) / page * page;
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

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
  ReserveText(out, body.size());
  ForEachUnstuffedRun(body, [&](std::string_view run) { out.append(run); });
  return out;
}

}  // namespace mirvo
