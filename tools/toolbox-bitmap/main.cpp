// SPDX-License-Identifier: MIT
// Writes the control's toolbox picture for the Windows resource compiler:
//
//   toolbox-bitmap RC_FILE BMP_FILE
//
// BMP_FILE gets the bitmap as a .bmp file (a file header before the bitmap's own bytes, which
// the resource compiler takes off again) and RC_FILE the line that embeds it as BITMAP
// resource ToolboxBitmapId, the number the registration writes into ToolboxBitmap32. Built for
// the build machine from plain C++ with control/ToolboxBitmap.cpp.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>

#include "control/LittleEndian.h"
#include "control/Resources.h"
#include "control/ToolboxBitmap.h"

namespace {

using mirvo::PutU16;
using mirvo::PutU32;

// The bitmap's own bytes start with the header's size; the palette, if any, follows it.
std::string BmpFile(const std::string& dib) {
  constexpr std::uint32_t fileHeader = 14;
  const std::uint8_t* b = reinterpret_cast<const std::uint8_t*>(dib.data());
  const std::uint32_t headerSize = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  const std::uint16_t bits = static_cast<std::uint16_t>(b[14] | b[15] << 8);
  const std::uint32_t colours = b[32] | b[33] << 8 | b[34] << 16 | static_cast<std::uint32_t>(b[35]) << 24;
  const std::uint32_t palette = 4 * (colours ? colours : bits <= 8 ? 1u << bits : 0u);
  std::string out = "BM";
  PutU32(out, static_cast<std::uint32_t>(fileHeader + dib.size()));
  PutU32(out, 0);  // reserved
  PutU32(out, fileHeader + headerSize + palette);  // where the pixels start
  return out + dib;
}

bool Write(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) std::cerr << "toolbox-bitmap: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: toolbox-bitmap RC_FILE BMP_FILE\n";
    return 2;
  }
  const std::string dib = mirvo::ToolboxBitmap();
  const std::string bmp = argv[2];
  if (dib.size() < 40 || bmp.find_first_of("\"\\\n") != std::string::npos) {
    std::cerr << "toolbox-bitmap: no bitmap, or a file name the .rc cannot quote\n";
    return 1;
  }
  const std::string rc = std::to_string(mirvo::ToolboxBitmapId) + " BITMAP \"" + bmp + "\"\n";
  return Write(argv[2], BmpFile(dib)) && Write(argv[1], rc) ? 0 : 1;
}
