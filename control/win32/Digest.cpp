// SPDX-License-Identifier: MIT
// The login mechanisms' hashes over Windows' CNG (BCrypt), which every Windows host has.
#include "control/sasl/Digest.h"

#include <windows.h>
#include <bcrypt.h>

namespace mirvo::sasl {

namespace {

const wchar_t* Algorithm(Hash hash) {
  switch (hash) {
    case Hash::Md5:
      return BCRYPT_MD5_ALGORITHM;
    case Hash::Sha1:
      return BCRYPT_SHA1_ALGORITHM;
    case Hash::Sha256:
      break;
  }
  return BCRYPT_SHA256_ALGORITHM;
}

// An algorithm provider, closed when it goes out of scope.
class Provider {
 public:
  Provider(Hash hash, bool keyed) {
    if (BCryptOpenAlgorithmProvider(&handle_, Algorithm(hash), nullptr,
                                    keyed ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0) != 0) {
      handle_ = nullptr;
    }
  }
  ~Provider() {
    if (handle_) BCryptCloseAlgorithmProvider(handle_, 0);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  [[nodiscard]] BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

ULONG HashSize(BCRYPT_ALG_HANDLE algorithm) {
  DWORD size = 0;
  ULONG got = 0;
  if (BCryptGetProperty(algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&size),
                        sizeof size, &got, 0) != 0) {
    return 0;
  }
  return size;
}

PUCHAR Bytes(std::string_view s) {
  return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data()));
}

// The (keyed when `key` is given) hash of `message`; empty should CNG refuse, which a working
// system never does for these algorithms.
std::string Run(Hash hash, const std::string_view* key, std::string_view message) {
  const Provider algorithm(hash, key != nullptr);
  if (!algorithm.get()) return {};
  const ULONG size = HashSize(algorithm.get());
  if (size == 0) return {};
  BCRYPT_HASH_HANDLE state = nullptr;
  if (BCryptCreateHash(algorithm.get(), &state, nullptr, 0, key ? Bytes(*key) : nullptr,
                       key ? static_cast<ULONG>(key->size()) : 0, 0) != 0) {
    return {};
  }
  std::string out(size, '\0');
  const bool ok =
      BCryptHashData(state, Bytes(message), static_cast<ULONG>(message.size()), 0) == 0 &&
      BCryptFinishHash(state, reinterpret_cast<PUCHAR>(out.data()), size, 0) == 0;
  BCryptDestroyHash(state);
  return ok ? out : std::string();
}

}  // namespace

std::string Digest(Hash hash, std::string_view bytes) { return Run(hash, nullptr, bytes); }

std::string Hmac(Hash hash, std::string_view key, std::string_view message) {
  return Run(hash, &key, message);
}

std::string Pbkdf2(Hash hash, std::string_view password, std::string_view salt,
                   unsigned iterations) {
  const Provider algorithm(hash, true);
  if (!algorithm.get()) return {};
  const ULONG size = HashSize(algorithm.get());
  if (size == 0) return {};
  std::string out(size, '\0');
  if (BCryptDeriveKeyPBKDF2(algorithm.get(), Bytes(password), static_cast<ULONG>(password.size()),
                            Bytes(salt), static_cast<ULONG>(salt.size()), iterations,
                            reinterpret_cast<PUCHAR>(out.data()), size, 0) != 0) {
    return {};
  }
  return out;
}

std::string RandomBytes(std::size_t size) {
  std::string out(size, '\0');
  if (size > 0 && BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                  static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    // No randomness means no nonce worth sending; an empty one fails the login visibly.
    return {};
  }
  return out;
}

}  // namespace mirvo::sasl
