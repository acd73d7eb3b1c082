// SPDX-License-Identifier: MIT
// Pictures a component library carries for its hosts: the picture a control shows on its
// host's window, and its toolbox picture. Both are device-independent bitmaps.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// Resource (type, number) of the picture a control shows on its host's window. A control
// that draws nothing of its own carries one; its host paints it at the control's place.
inline constexpr const char* ControlPictureType = "PICTURE";
inline constexpr int ControlPictureNumber = 1;

// Pixels as 0xAARRGGBB, rows top to bottom.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// Decodes an uncompressed device-independent bitmap (40-byte header, 1, 4, 8, 24 or 32 bits
// per pixel, bottom-up or top-down, at most 4096 x 4096). Nullopt for anything else, and for
// bytes too short for what the header declares.
[[nodiscard]] std::optional<Picture> DecodeDib(std::string_view bytes);

}  // namespace platform
