// SPDX-License-Identifier: MIT
#include "control/Trace.h"

#include "control/Scanning.h"

namespace mirvo {
namespace {

constexpr std::string_view Hidden = "***";

// The line up to and including its `n`-th word and the blank after it, or npos when it has
// no more words than that.
std::size_t AfterWords(std::string_view line, int n) {
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) {
    at = line.find(' ', at);
    if (at == std::string_view::npos) return at;
    ++at;
  }
  return at;
}

std::string Redacted(std::string_view line, int keepWords) {
  const std::size_t keep = AfterWords(line, keepWords);
  if (keep == std::string_view::npos) return std::string(line);
  return std::string(line.substr(0, keep)) + std::string(Hidden);
}

std::string_view Verb(std::string_view line) { return line.substr(0, line.find(' ')); }

}  // namespace

std::string TraceRedactor::Sent(std::string_view line) {
  // A SASL response, a cancelling "*" and the empty answer to an error challenge alike.
  if (inAuth_) return std::string(Hidden);
  const std::string_view verb = Verb(line);
  if (EqualsNoCase(verb, "PASS")) return Redacted(line, 1);
  // APOP name digest
  if (EqualsNoCase(verb, "APOP")) return Redacted(line, 2);
  if (EqualsNoCase(verb, "AUTH")) {
    // "AUTH" alone asks for the list of mechanisms; "AUTH mechanism" starts an exchange, and
    // anything after the mechanism is its initial response.
    if (AfterWords(line, 1) == std::string_view::npos) return std::string(line);
    inAuth_ = true;
    return Redacted(line, 2);
  }
  return std::string(line);
}

void TraceRedactor::Received(std::string_view statusLine) {
  if (StartsWith(statusLine, "+OK") || StartsWith(statusLine, "-ERR")) inAuth_ = false;
}

}  // namespace mirvo
