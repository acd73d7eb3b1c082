// SPDX-License-Identifier: MIT
// A retrieved message taken apart into its header fields and its parts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "control/Scanning.h"

namespace mirvo {

struct MessageHeader {
  std::string From, Sender, Dest, MailDate, Subject;  // Dest holds the To field.
};

// One part of a message. Message points into the text given to ParseMessage. Content and
// FileName are whole header field lines ending in CR LF, or empty; for a plain message
// Content is "Text/Plain".
struct MessagePart {
  std::string_view Message;
  std::string Content;
  std::string FileName;
};

struct ParsedMessage {
  MessageHeader Header;
  bool IsMultipart = false;
  std::string Boundary;
  std::vector<MessagePart> Parts;
};

// Most parts a message yields; later parts are dropped.
inline constexpr std::size_t MAX_PARTS = 32767;

// Takes apart `message`: the dot-unstuffed text after the "+OK" status line, up to but not
// including the terminating "." line. multipart/mixed with a boundary gives one part per
// body part; any other message gives a single "Text/Plain" part holding its body without
// the final CR LF. `dashLines` may list where the lines that begin with "--" are (the only
// lines that can delimit parts), so a large body is not searched for them again.
[[nodiscard]] ParsedMessage ParseMessage(std::string_view message,
                                         const NotedLines& dashLines = NotNoted);

// The value of the first field called `name` (no colon, any case) in the header block at the
// start of `headerBlock`, which ends at its first empty line: unfolded, leading blanks
// skipped, without the line end. Empty when there is no such field.
[[nodiscard]] std::string HeaderValue(std::string_view headerBlock, std::string_view name);

}  // namespace mirvo
