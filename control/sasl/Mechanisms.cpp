// SPDX-License-Identifier: MIT
#include "control/sasl/Mechanisms.h"

#include <cstdint>

#include "control/Sasl.h"

namespace mirvo::sasl {

namespace {

// The value of a base64 digit, -1 for anything else.
int Base64Value(char c) {
  // The standard alphabet only: "=", "-", "_" and whitespace all give -1.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> Base64Decode(std::string_view text) {
  // A length that is not a multiple of four is rejected before any decoding.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string decoded;
  decoded.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t end = text.size();
  while (end > 0 && text.size() - end < 2 && text[end - 1] == '=') --end;
  for (std::size_t i = 0; i < end; ++i) {
    const int value = Base64Value(text[i]);
    if (value < 0) return std::nullopt;
    // Each digit adds six bits, and a byte is emitted whenever eight are waiting. For "TWE=",
    // after T and W there are 12 bits, so 'M' goes out and 4 remain; after E there are 10, so 'a'
    // goes out and 2 remain. Only the low bits are used, so wrapping in the 32-bit accumulator
    // does no harm.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Only the canonical form is what servers send: padding to a whole quantum, unused bits zero.
  if (Base64(decoded) != text) return std::nullopt;
  return decoded;
}

std::string ApopTimestamp(std::string_view greeting) {
  // Takes the first "<" and the first ">" after it, brackets included. A space, a control byte or
  // DEL anywhere inside rejects the stamp, while bytes from 0x80 up pass.
  const std::size_t open = greeting.find('<');
  if (open == std::string_view::npos) return {};
  const std::size_t close = greeting.find('>', open);
  if (close == std::string_view::npos) return {};
  const std::string_view stamp = greeting.substr(open, close - open + 1);
  if (stamp.find('@') == std::string_view::npos) return {};
  for (const char c : stamp) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return {};
  }
  return std::string(stamp);
}

std::string ApopDigest(std::string_view timestamp, std::string_view password) {
  // The digest input is the timestamp immediately followed by the password, with no separator.
  std::string input(timestamp);
  input += password;
  return Hex(Digest(Hash::Md5, input));
}

std::string CramMd5Response(std::string_view user, std::string_view password,
                            std::string_view challenge) {
  std::string out(user);
  out += ' ';
  // The password is the HMAC key and the challenge is the message.
  out += Hex(Hmac(Hash::Md5, password, challenge));
  return out;
}

std::string SaslName(std::string_view user) {
  std::string out;
  out.reserve(user.size());
  for (const char c : user) {
    // "=" is escaped as well, so an escaped name can be decoded without ambiguity.
    if (c == ',') {
      out += "=2C";
    } else if (c == '=') {
      out += "=3D";
    } else {
      out += c;
    }
  }
  return out;
}

std::string OAuthBearerResponse(std::string_view user, std::string_view token,
                                std::string_view host, int port) {
  // With user "u", host "h", port 993 and token "t", the result is
  // "n,a=u,\x01host=h\x01port=993\x01auth=Bearer t\x01\x01". The doubled 0x01 ends the message.
  std::string out = "n,a=" + SaslName(user) + ",\x01";
  if (!host.empty()) out += "host=" + std::string(host) + "\x01";
  if (port != 0) out += "port=" + std::to_string(port) + "\x01";
  out += "auth=Bearer ";
  out += token;
  out += "\x01\x01";
  return out;
}

namespace {

// "n" says the client does not use channel binding, and the empty field after it means no separate
// authorization identity. ClientFinal sends this header again, base64-encoded, in "c=".
constexpr std::string_view Gs2Header = "n,,";

// The value of the attribute `name` ("r", "s", ...) when `part` is "name=value".
std::optional<std::string_view> Attribute(std::string_view part, char name) {
  if (part.size() < 2 || part[0] != name || part[1] != '=') return std::nullopt;
  return part.substr(2);
}

std::string Xor(std::string a, std::string_view b) {
  // Stops at the shorter string. Both inputs here are outputs of the same hash, so they are the
  // same length.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

}  // namespace

ScramClient::ScramClient(Hash hash, std::string_view user, std::string_view password,
                         std::string nonce)
    : hash_(hash), password_(password), nonce_(std::move(nonce)) {
  // Kept because the auth message in ClientFinal starts with this same bare first message.
  firstBare_ = "n=" + SaslName(user) + ",r=" + nonce_;
}

std::string ScramClient::ClientFirst() const { return std::string(Gs2Header) + firstBare_; }

std::optional<std::string> ScramClient::ClientFinal(std::string_view serverFirst) {
  // r=NONCE,s=SALT,i=COUNT[,extensions]; "m=" first would be a mandatory extension.
  std::string_view rest = serverFirst;
  // Only the first three comma-separated parts are read, and any extensions after them are
  // ignored. A leading "m=" fails the "r" check below.
  std::string_view parts[3];
  for (auto& part : parts) {
    const std::size_t comma = rest.find(',');
    part = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  const auto nonce = Attribute(parts[0], 'r');
  const auto salt64 = Attribute(parts[1], 's');
  const auto count = Attribute(parts[2], 'i');
  if (!nonce || !salt64 || !count) return std::nullopt;
  // The server's nonce must start with ours and add at least one character.
  if (nonce->size() <= nonce_.size() || !nonce->starts_with(nonce_)) return std::nullopt;
  const auto salt = Base64Decode(*salt64);
  if (!salt || salt->empty()) return std::nullopt;
  unsigned iterations = 0;
  // At most nine digits keep the count below 10^9, so the unsigned value cannot overflow while it
  // is built.
  if (count->empty() || count->size() > 9) return std::nullopt;
  for (const char c : *count) {
    if (c < '0' || c > '9') return std::nullopt;
    iterations = iterations * 10 + static_cast<unsigned>(c - '0');
  }
  // Real servers ask for thousands to hundreds of thousands; a count far beyond that would
  // only freeze the host's thread for minutes while the key is derived.
  constexpr unsigned MaxIterations = 1'000'000;
  if (iterations == 0 || iterations > MaxIterations) return std::nullopt;

  const std::string salted = Pbkdf2(hash_, password_, *salt, iterations);
  const std::string clientKey = Hmac(hash_, salted, "Client Key");
  const std::string storedKey = Digest(hash_, clientKey);
  const std::string withoutProof = "c=" + Base64(Gs2Header) + ",r=" + std::string(*nonce);
  const std::string authMessage =
      firstBare_ + "," + std::string(serverFirst) + "," + withoutProof;
  const std::string proof = Xor(clientKey, Hmac(hash_, storedKey, authMessage));
  // Stored for VerifyServerFinal. Until this runs it stays empty, and verification fails.
  serverSignature_ = Hmac(hash_, Hmac(hash_, salted, "Server Key"), authMessage);
  return withoutProof + ",p=" + Base64(proof);
}

bool ScramClient::VerifyServerFinal(std::string_view serverFinal) const {
  if (serverSignature_.empty()) return false;
  // Only the text before the first comma is examined, and it must be "v=".
  const auto signature64 = Attribute(serverFinal.substr(0, serverFinal.find(',')), 'v');
  if (!signature64) return false;
  const auto signature = Base64Decode(*signature64);
  if (!signature || signature->size() != serverSignature_.size()) return false;
  // Every byte compared, whatever the first difference.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < signature->size(); ++i)
    diff |= static_cast<unsigned char>((*signature)[i] ^ serverSignature_[i]);
  return diff == 0;
}

}  // namespace mirvo::sasl
