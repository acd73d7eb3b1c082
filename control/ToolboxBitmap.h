// SPDX-License-Identifier: MIT
// The control's toolbox picture, the one source of its bytes: the Linux library serves them as
// resource BITMAP ToolboxBitmapId, and the Windows build embeds them in mirvo.dll as a BITMAP
// resource of the same number (tools/toolbox-bitmap writes them out for the resource compiler).
#pragma once

#include <string>

namespace mirvo {

// A 16 x 15 device-independent bitmap at 24 bits per pixel, a closed envelope: the 40-byte
// header and the bottom-up pixels, without a file header (as a BITMAP resource holds it).
[[nodiscard]] std::string ToolboxBitmap();

}  // namespace mirvo
