// SPDX-License-Identifier: MIT
// A client TLS session that works on bytes, not on a socket: the Winsock socket feeds it what
// arrives and sends what it hands back. Keeping the socket out of it lets the handshake, the
// certificate checks and record framing be tested on their own, byte by byte.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Socket.h"

namespace platform::win32 {

enum class TlsStep : unsigned char { Continue, Done, Failed };

class TlsLayer {
 public:
  virtual ~TlsLayer() = default;
  // Starts the client handshake; appends the first bytes to send to `out`.
  [[nodiscard]] virtual TlsStep Begin(std::string& out) = 0;
  // Takes bytes received during the handshake from the front of `in` (a partial record stays
  // there for the next call) and appends what must be sent to `out`. Done once the handshake
  // succeeded and the certificate was accepted; anything after the handshake stays in `in`.
  [[nodiscard]] virtual TlsStep Handshake(std::string& in, std::string& out) = 0;
  // After Done: decrypts every whole record at the front of `in`, appending the plain text to
  // `plain`; a partial record stays in `in`. False when a record is corrupt or the peer ended
  // the session (close_notify); the connection is then lost.
  [[nodiscard]] virtual bool Decrypt(std::string& in, std::string& plain) = 0;
  // After Done: appends the records that carry `plain` to `out`.
  [[nodiscard]] virtual bool Encrypt(std::string_view plain, std::string& out) = 0;
  // After Failed: which kind of failure, and a few words for the user (the same words the
  // Linux build gives for the same problem, such as "certificate has expired").
  [[nodiscard]] virtual TlsFailure Failure() const = 0;
  [[nodiscard]] virtual std::string Reason() const = 0;
};

// A session over Schannel for `host` (a name or an address, checked against the certificate),
// trusting the system's store plus `trustedDer` (certificates in DER, read from the PEM file
// that TrustedCertificates names).
[[nodiscard]] std::unique_ptr<TlsLayer> MakeSchannelLayer(std::string_view host,
                                                         std::vector<std::string> trustedDer);

}  // namespace platform::win32
