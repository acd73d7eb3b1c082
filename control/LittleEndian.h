// SPDX-License-Identifier: MIT
// Little-endian integers appended to a byte string, as bitmap files and headers store them.
// Plain C++ only: the Windows build compiles its users for the build machine too.
#pragma once

#include <cstdint>
#include <string>

namespace mirvo {

inline void PutU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

inline void PutU32(std::string& out, std::uint32_t v) {
  PutU16(out, static_cast<std::uint16_t>(v & 0xffff));
  PutU16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace mirvo
