// SPDX-License-Identifier: MIT
#include "control/Sasl.h"

namespace mirvo {

std::string Base64(std::string_view bytes) {
  static constexpr char Alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full 3-byte group becomes four characters: "abc" gives "YWJj".
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += Alphabet[v >> 18];
    out += Alphabet[(v >> 12) & 63];
    out += Alphabet[(v >> 6) & 63];
    out += Alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and "==" ("a" gives "YQ=="); two leftover bytes give
  // three characters and "=".
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += Alphabet[v >> 18];
    out += Alphabet[(v >> 12) & 63];
    out += rest == 2 ? Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string PlainResponse(std::string_view user, std::string_view password) {
  // The leading NUL stands for the empty authorisation identity, so the result is NUL, user, NUL,
  // password.
  std::string message(1, '\0');
  message += user;
  message += '\0';
  message += password;
  return message;
}

std::string XOAuth2Response(std::string_view user, std::string_view token) {
  std::string message = "user=";
  message += user;
  // The literal is split so that the hex escape ends at 01 instead of taking the following "a" as
  // another hex digit.
  message += "\x01" "auth=Bearer ";
  message += token;
  message += "\x01\x01";
  return message;
}

}  // namespace mirvo
