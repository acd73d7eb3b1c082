// SPDX-License-Identifier: MIT
// The hashes over Qt Core, which the control's Linux hosts run on anyway.
#include "control/sasl/Digest.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

namespace mirvo::sasl {

namespace {

// Sha256, and any value outside the three enumerators, falls through to SHA-256.
QCryptographicHash::Algorithm Algorithm(Hash hash) {
  switch (hash) {
    case Hash::Md5:
      return QCryptographicHash::Md5;
    case Hash::Sha1:
      return QCryptographicHash::Sha1;
    case Hash::Sha256:
      break;
  }
  return QCryptographicHash::Sha256;
}

QByteArray View(std::string_view bytes) {
  // fromRawData does not copy, so the result is valid only while the caller's bytes are. Each call
  // here uses it within one expression.
  return QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string Bytes(const QByteArray& a) { return std::string(a.constData(), static_cast<std::size_t>(a.size())); }

}  // namespace

std::string Digest(Hash hash, std::string_view bytes) {
  return Bytes(QCryptographicHash::hash(View(bytes), Algorithm(hash)));
}

std::string Hmac(Hash hash, std::string_view key, std::string_view message) {
  // Qt takes the message before the key.
  return Bytes(QMessageAuthenticationCode::hash(View(message), View(key), Algorithm(hash)));
}

std::string Pbkdf2(Hash hash, std::string_view password, std::string_view salt,
                   unsigned iterations) {
  // PBKDF2 with a single block, so the output is one hash long, as SCRAM needs. The first value is
  // the HMAC of the salt followed by a big-endian 1. Each later one is the HMAC of the previous
  // value, and every value is XORed into the output.
  QMessageAuthenticationCode mac(Algorithm(hash), View(password));
  std::string block(salt);
  block.append("\0\0\0\1", 4);  // INT(1): the first and only block
  mac.addData(View(block));
  QByteArray u = mac.result();
  QByteArray out = u;
  for (unsigned i = 1; i < iterations; ++i) {
    // reset clears the data but keeps the key set in the constructor.
    mac.reset();
    mac.addData(u);
    u = mac.result();
    for (qsizetype k = 0; k < out.size(); ++k) out[k] = static_cast<char>(out[k] ^ u[k]);
  }
  return Bytes(out);
}

std::string RandomBytes(std::size_t size) {
  std::string out(size, '\0');
  // Draws each byte from Qt's system generator, with bounded(256) giving values 0 to 255.
  for (char& c : out) c = static_cast<char>(QRandomGenerator::system()->bounded(256));
  return out;
}

}  // namespace mirvo::sasl
