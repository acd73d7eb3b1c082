// SPDX-License-Identifier: MIT
// The client's side of each login mechanism as pure functions of its inputs: no connection, no
// randomness but what the caller hands in. Messages are the raw bytes; base64 is the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "control/sasl/Digest.h"

namespace mirvo::sasl {

// RFC 4648 base64 decoding; none when `text` is not canonical base64 (padding required).
[[nodiscard]] std::optional<std::string> Base64Decode(std::string_view text);

// The timestamp of an APOP greeting ("+OK ready <1896.697170952@host>"): from "<" to the
// next ">", with an "@" between; "" when the greeting has none.
[[nodiscard]] std::string ApopTimestamp(std::string_view greeting);
// RFC 1939: the MD5 of timestamp and secret, in lower-case hexadecimal.
[[nodiscard]] std::string ApopDigest(std::string_view timestamp, std::string_view password);

// RFC 2195: the user, a space and the keyed MD5 of the challenge, in lower-case hexadecimal.
[[nodiscard]] std::string CramMd5Response(std::string_view user, std::string_view password,
                                          std::string_view challenge);

// RFC 5802's saslname: "," as "=2C" and "=" as "=3D"; other bytes as they are.
[[nodiscard]] std::string SaslName(std::string_view user);

// RFC 7628: the OAUTHBEARER client response for the user's bearer token; `host` and `port`
// are sent when not empty / not 0.
[[nodiscard]] std::string OAuthBearerResponse(std::string_view user, std::string_view token,
                                              std::string_view host, int port);

// RFC 5802 / RFC 7677 SCRAM without channel binding, one exchange.
class ScramClient {
 public:
  // `nonce`: printable, without ",", fresh for each exchange.
  ScramClient(Hash hash, std::string_view user, std::string_view password, std::string nonce);
  [[nodiscard]] std::string ClientFirst() const;
  // The client-final message for the server-first message; none when the server's message is
  // malformed, does not extend our nonce, or asks for an extension we do not know.
  [[nodiscard]] std::optional<std::string> ClientFinal(std::string_view serverFirst);
  // Whether the server-final message carries the signature only the password's owner could
  // compute. False for an "e=" error, a wrong signature, or before ClientFinal.
  [[nodiscard]] bool VerifyServerFinal(std::string_view serverFinal) const;

 private:
  Hash hash_;
  std::string password_;
  std::string firstBare_;
  std::string nonce_;
  std::string serverSignature_;  // expected, once ClientFinal has run
};

}  // namespace mirvo::sasl
