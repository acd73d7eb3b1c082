// SPDX-License-Identifier: MIT
// Decoding the device-independent bitmaps libraries carry as pictures.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Picture.h"

namespace {

// Writes `v` little-endian, low byte first, using the given number of bytes.
void Put(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A header for width x height at `bpp`; `colors` palette entries follow it.
std::string Header(std::int32_t width, std::int32_t height, int bpp, std::uint32_t colors = 0) {
  // A 40-byte info header: size 40, width, height, one plane, depth, then compression, image size,
  // two resolutions, colour count and important colours. 4+4+4+2+2+6×4 = 40.
  std::string h;
  Put(h, 40, 4);
  Put(h, static_cast<std::uint32_t>(width), 4);
  Put(h, static_cast<std::uint32_t>(height), 4);
  Put(h, 1, 2);
  Put(h, static_cast<std::uint32_t>(bpp), 2);
  Put(h, 0, 4);
  Put(h, 0, 4);
  Put(h, 0, 4);
  Put(h, 0, 4);
  Put(h, colors, 4);
  Put(h, 0, 4);
  return h;
}

// Palette entries are blue, green, red, unused.
std::string Palette(std::initializer_list<std::uint32_t> rgb) {
  // Each entry is stored as blue, green, red, then a zero byte.
  std::string p;
  for (const std::uint32_t c : rgb) {
    p.push_back(static_cast<char>(c & 0xff));
    p.push_back(static_cast<char>((c >> 8) & 0xff));
    p.push_back(static_cast<char>((c >> 16) & 0xff));
    p.push_back(0);
  }
  return p;
}

TEST(Picture, DecodesEachDepthAndRowOrder) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::uint32_t> pixels;  // 3 x 2, top row first
  };
  // 4 bits: rows of 3 pixels take 2 bytes, padded to 4.
  const std::string pal = Palette({0x000000, 0xff0000, 0x00ff00, 0x0000ff});
  // A positive height stores the bottom row first. The high nibble is the left pixel, so top row
  // 0x12 0x30 gives indices 1, 2, 3 (red, green, blue), and bottom row 0x30 gives 3, 0, 0. Pixels
  // come out as 0xAARRGGBB with alpha 0xff.
  const std::string fourBottomUp = Header(3, 2, 4, 4) + pal + std::string("\x30\x00\x00\x00", 4) +
                                   std::string("\x12\x30\x00\x00", 4);
  // A negative height means the top row is stored first, yet the decoded pixels are the same.
  const std::string fourTopDown = Header(3, -2, 4, 4) + pal + std::string("\x12\x30\x00\x00", 4) +
                                  std::string("\x30\x00\x00\x00", 4);
  // 24 bits: 9 bytes a row, padded to 12; blue, green, red.
  std::string rgbRows;
  // The bottom-row bytes 01 02 03 are blue, green, red, and decode to 0xff030201.
  rgbRows += std::string("\x00\x00\x00\x01\x02\x03\xff\xff\xff\x00\x00\x00", 12);  // bottom
  rgbRows += std::string("\x00\x00\xff\x00\xff\x00\xff\x00\x00\x00\x00\x00", 12);  // top
  const std::vector<std::uint32_t> indexed = {0xffff0000, 0xff00ff00, 0xff0000ff,
                                              0xff0000ff, 0xff000000, 0xff000000};
  const Case cases[] = {
      {"4 bits bottom-up", fourBottomUp, indexed},
      {"4 bits top-down", fourTopDown, indexed},
      {"24 bits", Header(3, 2, 24) + rgbRows,
       {0xffff0000, 0xff00ff00, 0xff0000ff, 0xff000000, 0xff030201, 0xffffffff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picture = platform::DecodeDib(c.bytes);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 3);
    EXPECT_EQ(picture->height, 2);
    EXPECT_EQ(picture->pixels, c.pixels);
  }
}

TEST(Picture, RefusesWhatItCannotReadWhole) {
  const std::string pixels24(12 * 2, '\0');
  struct Case {
    const char* name;
    std::string bytes;
  };
  // "Too wide" gives 15000 bytes, exactly one full row (5000×3, already a multiple of 4), so the
  // refusal comes from a width limit, not a short read. A depth of 1 holds only 2 palette entries,
  // and index 5 lies beyond a 2-entry palette. The smallest int cannot be negated into a row
  // count, and a first byte of 12 changes the stated header size.
  const Case cases[] = {
      {"empty", ""},
      {"header cut short", Header(3, 2, 24).substr(0, 39)},
      {"pixels cut short", Header(3, 2, 24) + pixels24.substr(1)},
      {"palette cut short", Header(3, 2, 4, 4) + Palette({0, 0, 0})},
      {"index beyond the palette",
       Header(3, 1, 4, 2) + Palette({0, 0}) + std::string("\x01\x50\x00\x00", 4)},
      {"more colours than the depth holds", Header(3, 1, 1, 3) + Palette({0, 0, 0}) + "\0\0\0\0"},
      {"16 bits", Header(3, 2, 16) + pixels24},
      {"zero width", Header(0, 2, 24) + pixels24},
      {"zero height", Header(3, 0, 24) + pixels24},
      {"huge height", Header(3, -2147483647 - 1, 24) + pixels24},
      {"too wide", Header(5000, 1, 24) + std::string(15000, '\0')},
      {"other header size", std::string("\x0c", 1) + Header(3, 2, 24).substr(1) + pixels24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(platform::DecodeDib(c.bytes));
  }
}

}  // namespace
