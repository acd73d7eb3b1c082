// SPDX-License-Identifier: MIT
// A retrieved message decoded for people: header values, its text and HTML in UTF-8, and its
// attachments, each decoded into a folder as it is parsed when one is given. The only part of
// the control that knows GMime.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mirvo::decoding {

// Multiparts nested deeper than this are kept whole, as one attachment.
inline constexpr int MaxNesting = 32;

struct Attachment {
  std::string FileName;     // as the message names it, decoded; empty when it has none
  std::string ContentType;  // "type/subtype", lower case
  std::int64_t Size = 0;    // decoded bytes; a forwarded message's bytes as they stand
  std::string SavedPath;    // absolute path of the saved file; empty unless saved
};

struct DecodedMessage {
  // Header values in UTF-8; addresses as "Name <address>" or "address", joined by ", ";
  // Date in RFC 3339 with the message's own offset, empty when it cannot be read.
  std::string Subject, From, To, Cc, Date, MessageId;
  // The plain text and the HTML body in UTF-8 with CR LF line ends; empty when there is none.
  std::string Text, Html;
  std::vector<Attachment> Attachments;  // in the order they appear, at any depth
  // The system's reason the first attachment that could not be saved was not; empty when
  // every one was. After a failure nothing more of the message is saved.
  std::string SaveError;
};

struct DecodeOptions {
  std::string AttachmentFolder;  // empty: attachments are decoded only to be counted
};

// Whether this build can decode: false where GMime is not available (the Windows build), and
// then Decode gives nothing.
[[nodiscard]] bool Available();

// Decodes `message` (a whole message, or the start of one, with CR LF line ends as a server
// sends it). Any text at all gives a result.
[[nodiscard]] DecodedMessage Decode(std::string_view message, const DecodeOptions& options);

}  // namespace mirvo::decoding
