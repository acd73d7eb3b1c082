// SPDX-License-Identifier: MIT
#include "control/Resources.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "control/LittleEndian.h"
#include "control/ToolboxBitmap.h"
#include "control/TypeLibrary.h"
#include "platform/Picture.h"
#include "platform/TypeLib.h"

namespace mirvo {
namespace {

// The picture the control shows on its host's window: 30 x 30 pixels at 4 bits per pixel,
// a letter arriving. One character per pixel, top row first; see the palette below.
std::string ControlPicture() {
  // Rows are read as rows[row][x] for x up to side, so every string must hold exactly side
  // characters.
  constexpr int side = 30;
  static constexpr const char* rows[side] = {
      "..............................",
      "..............bb..............",
      "..............bb..............",
      "..............bb..............",
      "............bbbbbb............",
      ".............bbbb.............",
      "..............bb..............",
      "..............................",
      ".kkkkkkkkkkkkkkkkkkkkkkkkkkkk.",
      ".kwkwwwwwwwwwwwwwwwwwwwwwwkwk.",
      ".kwwkkwwwwwwwwwwwwwwwwwwkkwwk.",
      ".kwwwwkwwwwwwwwwwwwwwwwkwwwwk.",
      ".kwwwwwkwwwwwwwwwwwwwwkwwwwwk.",
      ".kwwwwwwkkwwwwwwwwwwkkwwwwwwk.",
      ".kwwwwwwwwkwwwwwwwwkwwwwwwwwk.",
      ".kwwwwwwwwwkkwwwwkkwwwwwwwwwk.",
      ".kwwwwwwwwwwwkwwkwwwwwwwwwwwk.",
      ".kwwwwwwwwwwwwkkwwwwwwwwwwwwk.",
      ".kwwwwwwwwwwwwwwwwwwwwwwwwwwk.",
      ".kwwwwwwwwwwwwwwwwwwwrrrrrwwk.",
      ".kwwwwwwwwwwwwwwwwwwwryyyrwwk.",
      ".kwwwwwwwwwwwggggwwwwryyyrwwk.",
      ".kwwwwwwwwwggwwwwggwwryyyrwwk.",
      ".kwwwwwwwggwwwwwwwwggryyyrwwk.",
      ".kwwwwwggwwwwwwwwwwwwrrrrrwwk.",
      ".kwwwggwwwwwwwwwwwwwwwwggwwwk.",
      ".kwggwwwwwwwwwwwwwwwwwwwwggwk.",
      ".kkkkkkkkkkkkkkkkkkkkkkkkkkkk.",
      "..............................",
      ".............................."};
  // The sixteen standard colours (blue, green, red, unused), in their usual order.
  static constexpr std::uint8_t palette[16][3] = {
      {0x00, 0x00, 0x00}, {0x00, 0x00, 0x80}, {0x00, 0x80, 0x00}, {0x00, 0x80, 0x80},
      {0x80, 0x00, 0x00}, {0x80, 0x00, 0x80}, {0x80, 0x80, 0x00}, {0xc0, 0xc0, 0xc0},
      {0x80, 0x80, 0x80}, {0x00, 0x00, 0xff}, {0x00, 0xff, 0x00}, {0x00, 0xff, 0xff},
      {0xff, 0x00, 0x00}, {0xff, 0x00, 0xff}, {0xff, 0xff, 0x00}, {0xff, 0xff, 0xff}};
  // Maps a picture character to a palette index; '.' and any character not listed fall through to
  // index 7.
  auto index = [](char c) -> std::uint8_t {
    switch (c) {
      case 'k': return 0;   // black outline
      case 'g': return 8;   // grey folds
      case 'r': return 9;   // red stamp
      case 'y': return 11;  // yellow stamp face
      case 'b': return 4;   // navy arrow
      case 'w': return 15;  // white paper
      default: return 7;    // button face
    }
  };
  // DIB rows are padded to a multiple of four bytes: 30 pixels at 4 bits take 15 bytes, so (120 +
  // 31) / 32 * 4 gives a stride of 16 and an image of 480 bytes.
  constexpr int stride = (side * 4 + 31) / 32 * 4;
  std::string dib;
  // The bytes begin directly with the 40-byte BITMAPINFOHEADER, in field order: size, width,
  // height, one plane, 4 bits per pixel, no compression, image size, two resolutions, 16 colours
  // used, 0 important.
  PutU32(dib, 40);
  PutU32(dib, side);
  PutU32(dib, side);
  PutU16(dib, 1);
  PutU16(dib, 4);
  PutU32(dib, 0);
  PutU32(dib, stride * side);
  PutU32(dib, 2835);
  PutU32(dib, 2835);
  PutU32(dib, 16);
  PutU32(dib, 0);
  // Each palette entry goes out as its three bytes and a zero, 64 bytes in all, so the pixels
  // begin at byte 104.
  for (const auto& c : palette) {
    for (const std::uint8_t v : c) dib.push_back(static_cast<char>(v));
    dib.push_back(0);
  }
  // A positive height means the bottom row is stored first, so rows[29] is written before rows[0].
  for (int row = side - 1; row >= 0; --row) {  // bottom-up
    // Starts zeroed so the OR below only sets bits; the sixteenth byte stays as padding.
    std::string line(stride, '\0');
    for (int x = 0; x < side; ++x) {
      const std::uint8_t v = index(rows[row][x]);
      // Two pixels per byte, with the even x in the high nibble: a 'k' then a 'w' make 0x0F.
      line[x / 2] = static_cast<char>(line[x / 2] | (x % 2 ? v : v << 4));
    }
    dib += line;
  }
  // 584 bytes in all: 40 of header, 64 of palette and 480 of pixels.
  return dib;
}

// A counted interface identifier: the length 16, then the identifier's bytes.
std::string InterfaceIdResource(const platform::Guid& iid) {
  // The count goes in as a 32-bit value ahead of whatever bytes Bytes() yields.
  std::string out;
  PutU32(out, 16);
  for (const std::uint8_t b : iid.Bytes()) out.push_back(static_cast<char>(b));
  return out;
}

// Version strings; "OLESelfRegister" marks a library that registers itself.
std::string VersionStrings() {
  return "CompanyName=Mirvo\n"
         "FileDescription=POP3 mail control\n"
         "FileVersion=11.0\n"
         "InternalName=Mirvo\n"
         "OriginalFilename=libmirvo.so\n"
         "ProductName=Mirvo\n"
         "ProductVersion=11.0\n"
         "OLESelfRegister=\n";
}

using Table = std::map<std::pair<std::string, int>, std::string>;

const Table& Resources() {
  // Built once, on the first call, and kept until the program ends, which is what lets
  // FindResource hand out views into its strings. Keys compare by the type string first, exactly
  // and with case, then by the number.
  static const Table table = {
      {{"TYPELIB", 1}, platform::SerializeTypeLib(MirvoTypeLib())},
      {{"BITMAP", ToolboxBitmapId}, ToolboxBitmap()},
      {{platform::ControlPictureType, platform::ControlPictureNumber}, ControlPicture()},
      {{"_IID_POP3MAIL", 1}, InterfaceIdResource(IID_Pop3Mail)},
      {{"_SRCIID_POP3MAIL", 1}, InterfaceIdResource(DIID_Pop3MailEvents)},
      {{"VERSION", 1}, VersionStrings()},
  };
  return table;
}

}  // namespace

std::optional<std::string_view> FindResource(std::string_view type, int number) {
  const Table& table = Resources();
  // The key holds a std::string, so the view is copied into one for the lookup.
  const auto it = table.find({std::string(type), number});
  if (it == table.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace mirvo
