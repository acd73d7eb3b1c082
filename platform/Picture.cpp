// SPDX-License-Identifier: MIT
#include "platform/Picture.h"


namespace platform {
namespace {

// Largest width and height accepted, which keeps the size arithmetic below far from overflow.
constexpr int kMaxSide = 4096;

std::uint32_t U16(std::string_view b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8;
}

// Little-endian 32-bit read, low half first: bytes 28 00 00 00 give 40, the header size checked
// below.
std::uint32_t U32(std::string_view b, std::size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

}  // namespace

std::optional<Picture> DecodeDib(std::string_view bytes) {
  constexpr std::size_t kHeader = 40;
  // Checking the size first keeps every header read below, up to offset 39, in range.
  if (bytes.size() < kHeader || U32(bytes, 0) != kHeader) return std::nullopt;
  const auto width = static_cast<std::int32_t>(U32(bytes, 4));
  // After the cast a negative height marks rows stored top down.
  const auto rawHeight = static_cast<std::int32_t>(U32(bytes, 8));
  const std::uint32_t bpp = U16(bytes, 14);
  const std::uint32_t compression = U32(bytes, 16);
  const std::uint32_t colorsUsed = U32(bytes, 32);
  const bool topDown = rawHeight < 0;
  // Written this way so INT32_MIN never gets negated.
  if (rawHeight < -kMaxSide || rawHeight == 0 || rawHeight > kMaxSide) return std::nullopt;
  const int height = topDown ? -rawHeight : rawHeight;
  if (width <= 0 || width > kMaxSide || U16(bytes, 12) != 1 || compression != 0) {
    return std::nullopt;
  }
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return std::nullopt;

  std::vector<std::uint32_t> palette;
  std::size_t at = kHeader;
  if (bpp <= 8) {
    const std::uint32_t most = 1u << bpp;
    const std::uint32_t count = colorsUsed == 0 ? most : colorsUsed;
    if (count > most || bytes.size() < at + 4 * std::size_t{count}) return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i, at += 4) {
      palette.push_back(0xff000000u | U32(bytes, at));  // B G R x -> 0xffRRGGBB
    }
  }
  // Rows are padded to 4 bytes: width 3 at 24 bits gives (72 + 31) / 32 * 4 = 12 bytes, 9 of them
  // pixels.
  const std::size_t stride = (static_cast<std::size_t>(width) * bpp + 31) / 32 * 4;
  // Dividing rather than multiplying stride by height cannot overflow, and stride is at least 4.
  if ((bytes.size() - at) / stride < static_cast<std::size_t>(height)) return std::nullopt;

  Picture picture;
  picture.width = width;
  picture.height = height;
  picture.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    // Bottom-up bitmaps store the last row first, so output row y reads stored row height - 1 - y.
    const std::size_t row = at + stride * static_cast<std::size_t>(topDown ? y : height - 1 - y);
    for (int x = 0; x < width; ++x) {
      std::uint32_t argb = 0;
      if (bpp <= 8) {
        const std::size_t bit = static_cast<std::size_t>(x) * bpp;
        const auto byte = static_cast<std::uint8_t>(bytes[row + bit / 8]);
        // Pixels pack from the high bits: at 4 bits, x = 3 is bit 12, so it sits in byte 1,
        // shifted by 0, as its low half.
        const std::uint32_t index = (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // The palette may be shorter than the bit depth allows, and an index past it rejects the
        // whole picture.
        if (index >= palette.size()) return std::nullopt;
        argb = palette[index];
      } else {
        // Stored as B G R, plus an unused fourth byte at 32 bits; alpha is always opaque.
        const std::size_t p = row + static_cast<std::size_t>(x) * (bpp / 8);
        argb = 0xff000000u | static_cast<std::uint8_t>(bytes[p + 2]) << 16 |
               static_cast<std::uint8_t>(bytes[p + 1]) << 8 | static_cast<std::uint8_t>(bytes[p]);
      }
      picture.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                     static_cast<std::size_t>(x)] = argb;
    }
  }
  return picture;
}

}  // namespace platform
