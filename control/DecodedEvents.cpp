// SPDX-License-Identifier: MIT
// The events of a decoded message, raised after the message's own events.
#include <algorithm>
#include <climits>

#include "control/ModMirvo.h"
#include "control/Pop3Mail.h"
#include "control/TypeLibrary.h"
#include "control/decoding/Decoder.h"

namespace mirvo {

using platform::Variant;

// Raises MessageDecoded once, then SaveError if there is one, then AttachmentFound for each
// attachment in order, all carrying the same clamped number. For example, 40000 is shown as 32767
// and -5 as 0.
void Pop3Mail::RaiseDecoded(const decoding::DecodedMessage& message, std::int64_t number) {
  // Handlers get copies: what they write changes nothing here. Numbers past an Integer's
  // range are reported as its largest value.
  const auto shown = static_cast<std::int16_t>(std::clamp<std::int64_t>(number, 0, INT16_MAX));
  {
    // The Variant references point at these block-local copies. They live only while Raise runs,
    // so anything a handler writes into them is discarded.
    std::int16_t Number = shown;
    std::string Subject = message.Subject;
    std::string From = message.From;
    std::string To = message.To;
    std::string Cc = message.Cc;
    std::string Date = message.Date;
    std::string MessageId = message.MessageId;
    std::string Text = message.Text;
    std::string Html = message.Html;
    Variant args[] = {Variant::RefInteger(&Number), Variant::RefString(&Subject),
                      Variant::RefString(&From),    Variant::RefString(&To),
                      Variant::RefString(&Cc),      Variant::RefString(&Date),
                      Variant::RefString(&MessageId), Variant::RefString(&Text),
                      Variant::RefString(&Html)};
    Raise(eventid::MessageDecoded, args);
  }
  // The save error comes after MessageDecoded and before any AttachmentFound.
  if (!message.SaveError.empty()) RaiseError(message.SaveError);
  std::int16_t index = 0;
  for (const decoding::Attachment& attachment : message.Attachments) {
    // Index is 1-based. Stopping at 32767 attachments keeps ++index from overflowing an Integer.
    if (index == INT16_MAX) break;
    std::int16_t Number = shown;
    std::int16_t Index = ++index;
    std::string FileName = attachment.FileName;
    std::string ContentType = attachment.ContentType;
    // A size beyond a Long's range is reported as its largest value. For example, 3000000000 bytes
    // is shown as 2147483647.
    auto Size = static_cast<std::int32_t>(std::min<std::int64_t>(attachment.Size, INT32_MAX));
    std::string SavedPath = attachment.SavedPath;
    Variant args[] = {Variant::RefInteger(&Number),     Variant::RefInteger(&Index),
                      Variant::RefString(&FileName),    Variant::RefString(&ContentType),
                      Variant::RefLong(&Size),          Variant::RefString(&SavedPath)};
    Raise(eventid::AttachmentFound, args);
  }
}

}  // namespace mirvo
