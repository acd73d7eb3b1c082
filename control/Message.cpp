// SPDX-License-Identifier: MIT
#include "control/Message.h"

#include <algorithm>
#include <optional>

#include "control/Scanning.h"

namespace mirvo {

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::size_t NPOS = std::string_view::npos;

constexpr bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

struct Line {
  std::string_view content;  // Without the CR LF.
  std::size_t next;          // Offset after the line and its CR LF.
};

// The line starting at `pos`; the last line may lack its CR LF.
Line LineAt(std::string_view text, std::size_t pos) {
  const std::size_t end = text.find(CRLF, pos);
  if (end == NPOS) return {text.substr(pos), text.size()};
  return {text.substr(pos, end - pos), end + CRLF.size()};
}

// A field's text with its continuation lines joined; every CR LF inside one precedes a blank.
std::string Unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t pos = 0;;) {
    const std::size_t end = raw.find(CRLF, pos);
    if (end == NPOS) {
      out.append(raw.substr(pos));
      return out;
    }
    out.append(raw.substr(pos, end - pos));
    pos = end + CRLF.size();
  }
}

// Calls onField(raw) for each field of the header block at the start of `text`, raw being the
// field's lines from its name to the end of its last continuation line, without the final
// CR LF; onField returns false to stop. Returns the offset after the block's empty line, or
// text.size() when there is none.
template <typename OnField>
std::size_t WalkHeader(std::string_view text, OnField&& onField) {
  std::size_t fieldStart = NPOS;
  std::size_t fieldEnd = 0;
  auto flush = [&] {
    const bool more = fieldStart == NPOS || onField(text.substr(fieldStart, fieldEnd - fieldStart));
    fieldStart = NPOS;
    return more;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const Line line = LineAt(text, pos);
    if (line.content.empty()) {
      flush();
      return line.next;
    }
    if (fieldStart != NPOS && IsBlank(line.content.front())) {
      fieldEnd = pos + line.content.size();
    } else {
      if (!flush()) return text.size();
      fieldStart = pos;
      fieldEnd = pos + line.content.size();
    }
    pos = line.next;
  }
  flush();
  return text.size();
}

// The value of `raw` when it is the field `name`: unfolded, leading blanks skipped.
std::optional<std::string> FieldValue(std::string_view raw, std::string_view name) {
  if (raw.size() <= name.size() || raw[name.size()] != ':' || !StartsWithNoCase(raw, name))
    return std::nullopt;
  std::string value = Unfold(raw.substr(name.size() + 1));
  std::size_t skip = 0;
  while (skip < value.size() && IsBlank(value[skip])) ++skip;
  value.erase(0, skip);
  return value;
}

std::size_t SkipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// Offset of the next ';' at or after `i` outside quoted strings, or s.size().
std::size_t SkipToSemicolon(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] != ';') {
    if (s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
    }
    ++i;
  }
  return i < s.size() ? i : s.size();
}

// Calls visit(name, value) for each "; name=value" parameter after the leading word of an
// unfolded field value; value is a token or a quoted string with its quotes and escapes
// resolved. visit returns false to stop.
template <typename Visit>
void ForEachParam(std::string_view value, Visit&& visit) {
  for (std::size_t i = SkipToSemicolon(value, 0); i < value.size(); i = SkipToSemicolon(value, i)) {
    i = SkipBlanks(value, i + 1);
    const std::size_t nameStart = i;
    while (i < value.size() && !IsBlank(value[i]) && value[i] != '=' && value[i] != ';') ++i;
    const std::string_view name = value.substr(nameStart, i - nameStart);
    i = SkipBlanks(value, i);
    if (i >= value.size() || value[i] != '=') continue;
    i = SkipBlanks(value, i + 1);
    std::string paramValue;
    if (i < value.size() && value[i] == '"') {
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        paramValue += value[i];
      }
      if (i < value.size()) ++i;
    } else {
      const std::size_t start = i;
      while (i < value.size() && !IsBlank(value[i]) && value[i] != ';') ++i;
      paramValue = value.substr(start, i - start);
    }
    if (!visit(name, paramValue)) return;
  }
}

// Whether `name` is `base` or one of its RFC 2231 forms: base*, base*N, base*N*.
bool IsParamName(std::string_view name, std::string_view base) {
  if (!StartsWithNoCase(name, base)) return false;
  std::string_view rest = name.substr(base.size());
  if (rest.empty()) return true;
  if (rest.front() != '*') return false;
  rest.remove_prefix(1);
  if (rest.empty()) return true;
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  rest.remove_prefix(digits);
  return digits > 0 && (rest.empty() || rest == "*");
}

bool HasParam(std::string_view value, std::string_view base) {
  bool found = false;
  ForEachParam(value, [&](std::string_view name, const std::string&) {
    found = IsParamName(name, base);
    return !found;
  });
  return found;
}

// The boundary of a multipart/mixed Content-Type value; empty for anything else.
std::string MixedBoundary(std::string_view contentType) {
  std::string_view mediaType = contentType.substr(0, SkipToSemicolon(contentType, 0));
  while (!mediaType.empty() && IsBlank(mediaType.back())) mediaType.remove_suffix(1);
  std::string boundary;
  if (!EqualsNoCase(mediaType, "multipart/mixed")) return boundary;
  ForEachParam(contentType, [&](std::string_view name, const std::string& value) {
    if (!EqualsNoCase(name, "boundary")) return true;
    boundary = value;
    return false;
  });
  return boundary;
}

enum class Delimiter { None, Open, Close };

Delimiter DelimiterKind(std::string_view line, std::string_view boundary) {
  if (!line.starts_with("--") || !line.substr(2).starts_with(boundary)) return Delimiter::None;
  std::string_view rest = line.substr(2 + boundary.size());
  const bool close = rest.starts_with("--");
  if (close) rest.remove_prefix(2);
  for (const char c : rest)
    if (!IsBlank(c)) return Delimiter::None;
  return close ? Delimiter::Close : Delimiter::Open;
}

// "name:" with a name of printable ASCII other than space and colon.
bool IsFieldLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == NPOS) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (line[i] <= ' ' || line[i] > '~') return false;
  return true;
}

// Collects the parts of a multipart body starting at `pos` in `message`, in one pass over its
// lines.
class PartReader {
 public:
  PartReader(std::string_view message, std::string_view boundary, const NotedLines& dashLines,
             std::vector<MessagePart>& parts)
      : message_(message), boundary_(boundary), dashLines_(dashLines), parts_(parts) {}

  void Read(std::size_t pos) {
    while (pos < message_.size()) {
      if (state_ != State::Header && !message_.substr(pos).starts_with("--")) {
        // Outside a part's header only delimiter lines count: go to the next line that
        // begins with "--".
        pos = NextDashLine(pos);
        if (pos == NPOS) break;
      }
      const Line line = LineAt(message_, pos);
      const Delimiter kind = DelimiterKind(line.content, boundary_);
      if (kind != Delimiter::None) {
        if (state_ != State::Preamble && !ExtractPart(pos)) return;
        if (kind == Delimiter::Close) return;
        state_ = State::Header;
      } else if (state_ == State::Header) {
        ReadHeaderLine(pos, line);
      }
      pos = line.next;
    }
    if (state_ != State::Preamble) ExtractPart(message_.size());
  }

 private:
  enum class State { Preamble, Header, Text };

  // The start of the first line after `pos` that begins with "--", or NPOS.
  std::size_t NextDashLine(std::size_t pos) const {
    if (!dashLines_.more) {
      // (The text may be the start of a body whose later lines are noted too.)
      const auto next = std::upper_bound(dashLines_.at.begin(), dashLines_.at.end(), pos);
      return next == dashLines_.at.end() || *next >= message_.size() ? NPOS : *next;
    }
    return FindDashLine(message_, pos + 1);
  }

  void ReadHeaderLine(std::size_t pos, const Line& line) {
    if (fieldStart_ != NPOS && !line.content.empty() && IsBlank(line.content.front())) {
      fieldEnd_ = pos + line.content.size();
      return;
    }
    FlushField();
    if (line.content.empty()) {
      state_ = State::Text;
      textStart_ = line.next;
    } else if (IsFieldLine(line.content)) {
      fieldStart_ = pos;
      fieldEnd_ = pos + line.content.size();
    } else {
      state_ = State::Text;
      textStart_ = pos;
    }
  }

  void FlushField() {
    if (fieldStart_ == NPOS) return;
    const std::string_view raw = message_.substr(fieldStart_, fieldEnd_ - fieldStart_);
    fieldStart_ = NPOS;
    if (type_.empty() && StartsWithNoCase(raw, "Content-Type:"))
      type_ = Unfold(raw);
    else if (disposition_.empty() && StartsWithNoCase(raw, "Content-Disposition:"))
      disposition_ = Unfold(raw);
  }

  // Cuts out the current part, which ends at `end`; false once no more parts are wanted.
  bool ExtractPart(std::size_t end) {
    FlushField();
    MessagePart& part = parts_.emplace_back();
    part.Message = state_ == State::Text ? message_.substr(textStart_, end - textStart_)
                                         : message_.substr(end, 0);
    if (!type_.empty()) part.Content = type_ + std::string(CRLF);
    auto valueOf = [](std::string_view field) { return field.substr(field.find(':') + 1); };
    if (!disposition_.empty() && HasParam(valueOf(disposition_), "filename"))
      part.FileName = disposition_ + std::string(CRLF);
    else if (!type_.empty() && HasParam(valueOf(type_), "name"))
      part.FileName = part.Content;
    type_.clear();
    disposition_.clear();
    return parts_.size() < MAX_PARTS;
  }

  std::string_view message_;
  std::string_view boundary_;
  const NotedLines& dashLines_;
  std::vector<MessagePart>& parts_;
  State state_ = State::Preamble;
  std::size_t textStart_ = 0;
  std::size_t fieldStart_ = NPOS;
  std::size_t fieldEnd_ = 0;
  std::string type_;
  std::string disposition_;
};

}  // namespace

std::string HeaderValue(std::string_view headerBlock, std::string_view name) {
  std::string value;
  WalkHeader(headerBlock, [&](std::string_view raw) {
    auto found = FieldValue(raw, name);
    if (found) value = std::move(*found);
    return !found;
  });
  return value;
}

ParsedMessage ParseMessage(std::string_view message, const NotedLines& dashLines) {
  ParsedMessage parsed;
  MessageHeader& fields = parsed.Header;
  std::string contentType;
  // One walk of the header block gives what HeaderValue gives for each name: the value of
  // the first field of that name.
  struct Wanted {
    std::string_view name;
    std::string* value;
    bool found = false;
  } wanted[] = {{"From", &fields.From},     {"Sender", &fields.Sender},
                {"To", &fields.Dest},       {"Date", &fields.MailDate},
                {"Subject", &fields.Subject}, {"Content-Type", &contentType}};
  const std::size_t bodyStart = WalkHeader(message, [&](std::string_view raw) {
    for (Wanted& w : wanted) {
      if (w.found) continue;
      if (auto value = FieldValue(raw, w.name)) {
        *w.value = std::move(*value);
        w.found = true;
        break;
      }
    }
    return true;
  });

  parsed.Boundary = MixedBoundary(contentType);
  if (!parsed.Boundary.empty()) {
    parsed.IsMultipart = true;
    PartReader(message, parsed.Boundary, dashLines, parsed.Parts).Read(bodyStart);
    return parsed;
  }
  std::string_view body = message.substr(bodyStart);
  if (body.ends_with(CRLF)) body.remove_suffix(CRLF.size());
  parsed.Parts.push_back({body, "Text/Plain", ""});
  return parsed;
}

}  // namespace mirvo
