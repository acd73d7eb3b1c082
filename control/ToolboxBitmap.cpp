// SPDX-License-Identifier: MIT
// Plain C++ only: the Windows build compiles this file for the build machine too.
#include "control/ToolboxBitmap.h"

#include <cstdint>

#include "control/LittleEndian.h"

namespace mirvo {

std::string ToolboxBitmap() {
  constexpr int width = 16;
  constexpr int height = 15;
  std::string dib;
  PutU32(dib, 40);  // header size
  PutU32(dib, width);
  PutU32(dib, height);
  PutU16(dib, 1);   // planes
  PutU16(dib, 24);  // bits per pixel
  PutU32(dib, 0);   // no compression
  PutU32(dib, width * 3 * height);
  PutU32(dib, 2835);  // 72 dpi
  PutU32(dib, 2835);
  PutU32(dib, 0);
  PutU32(dib, 0);
  for (int row = height - 1; row >= 0; --row) {  // bottom-up
    for (int x = 0; x < width; ++x) {
      const bool inside = row >= 3 && row <= 12 && x >= 1 && x <= 14;
      const bool edge = inside && (row == 3 || row == 12 || x == 1 || x == 14);
      const bool flap = inside && (row - 3 == x - 1 || row - 3 == 14 - x) && row <= 9;
      std::uint8_t b = 0xc0, g = 0xc0, r = 0xc0;  // button face
      if (inside) b = g = r = 0xff;
      if (edge || flap) b = g = r = 0x00;
      dib.push_back(static_cast<char>(b));
      dib.push_back(static_cast<char>(g));
      dib.push_back(static_cast<char>(r));
    }
  }
  return dib;
}

}  // namespace mirvo
