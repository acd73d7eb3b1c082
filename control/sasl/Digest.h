// SPDX-License-Identifier: MIT
// The hashes, keyed hashes and key derivation the login mechanisms need. Bytes in, bytes out.
// Over Qt Core's own implementations on Linux (so a session without TLS still loads no TLS
// library), over Windows' CNG (BCrypt) on Windows.
#pragma once

#include <string>
#include <string_view>

namespace mirvo::sasl {

enum class Hash { Md5, Sha1, Sha256 };

[[nodiscard]] std::string Digest(Hash hash, std::string_view bytes);
// RFC 2104 HMAC.
[[nodiscard]] std::string Hmac(Hash hash, std::string_view key, std::string_view message);
// RFC 8018 PBKDF2 with HMAC, one block: as long as the hash's output (SCRAM's Hi()).
[[nodiscard]] std::string Pbkdf2(Hash hash, std::string_view password, std::string_view salt,
                                 unsigned iterations);
// Lower-case hexadecimal.
[[nodiscard]] std::string Hex(std::string_view bytes);
// `size` bytes from the system's source of random numbers.
[[nodiscard]] std::string RandomBytes(std::size_t size);

}  // namespace mirvo::sasl
