// SPDX-License-Identifier: MIT
#include "platform/win32/Pem.h"

#include <windows.h>
#include <wincrypt.h>

namespace platform::win32 {
namespace {

// PemCertificates looks for these markers; text between blocks and outside them is ignored.
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
// Nobody's list of trusted certificates comes near this; a larger file is not one.
constexpr LONGLONG kMaxFileBytes = 64ll << 20;

// Converts the UTF-8 path for CreateFileW; invalid UTF-8 gives an empty string, which
// ReadPemCertificates reports as an unreadable file.
std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                       static_cast<int>(utf8.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      wide.data(), size);
  return wide;
}

// The DER of one block's base64 text, or empty when it is not a certificate.
std::string Decoded(std::string_view base64) {
  // Two passes: the first call only asks for the decoded size, the second decodes into a buffer of
  // that size.
  DWORD size = 0;
  if (base64.empty() ||
      !CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                            nullptr, &size, nullptr, nullptr) ||
      size == 0) {
    return {};
  }
  std::string der(size, '\0');
  if (!CryptStringToBinaryA(base64.data(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
    return {};
  }
  // The second call may report fewer bytes than the first one sized for, so the string is trimmed
  // to it.
  der.resize(size);
  // Parsing only proves that the bytes form a certificate; the context is freed at once and the
  // raw DER is returned.
  PCCERT_CONTEXT certificate = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (!certificate) return {};
  CertFreeCertificateContext(certificate);
  return der;
}

}  // namespace

void PemCertificates(std::string_view text, std::vector<std::string>& der) {
  std::size_t at = 0;
  // Each search resumes after the previous END marker, so "BEGIN a END BEGIN b END" yields a, then
  // b.
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    const std::size_t body = at + kBegin.size();
    const std::size_t end = text.find(kEnd, body);
    // A BEGIN with no END after it stops the scan; certificates found before it stay appended.
    if (end == std::string_view::npos) return;
    // A block that does not decode is skipped, as if it were not there.
    if (std::string certificate = Decoded(text.substr(body, end - body)); !certificate.empty()) {
      der.push_back(std::move(certificate));
    }
    at = end + kEnd.size();
  }
}

bool ReadPemCertificates(std::string_view path, std::vector<std::string>& der) {
  const std::wstring name = Wide(path);
  if (name.empty()) return false;
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string text;
  LARGE_INTEGER size{};
  // Only disk files are read, and a file over kMaxFileBytes is refused before any memory is sized
  // for it.
  bool ok = GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) &&
            size.QuadPart <= kMaxFileBytes;
  if (ok) {
    text.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD got = 0;
    // One ReadFile must deliver the whole size, or the read fails; an empty file succeeds with no
    // certificates.
    ok = text.empty() || (ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &got, nullptr) &&
                          got == text.size());
  }
  CloseHandle(file);
  if (!ok) return false;
  PemCertificates(text, der);
  return true;
}

}  // namespace platform::win32
