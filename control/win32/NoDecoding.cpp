// SPDX-License-Identifier: MIT
// The decoder of a build without GMime (Debian has no GMime for mingw-w64): the control
// refuses DecodeMessages, so Decode is never asked for anything.
#include "control/decoding/Decoder.h"

namespace mirvo::decoding {

bool Available() { return false; }

DecodedMessage Decode(std::string_view, const DecodeOptions&) { return {}; }

}  // namespace mirvo::decoding
