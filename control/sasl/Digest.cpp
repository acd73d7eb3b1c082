// SPDX-License-Identifier: MIT
// What the digests share on every platform; the hashes themselves are QtDigest.cpp on Linux
// and control/win32/Digest.cpp on Windows.
#include "control/sasl/Digest.h"

namespace mirvo::sasl {

std::string Hex(std::string_view bytes) {
  static constexpr char Digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += Digits[b >> 4];
    out += Digits[b & 15];
  }
  return out;
}

}  // namespace mirvo::sasl
