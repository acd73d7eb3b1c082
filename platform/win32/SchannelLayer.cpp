// SPDX-License-Identifier: MIT
// The TLS session over Schannel. Schannel is told not to judge the server's certificate; it is
// judged here instead, so that the Windows build trusts, refuses and explains exactly as the
// Linux build does: the system's roots plus the certificates the host named, RFC 6125's
// host-name rules, and the same few words for each problem.
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS  // for SCH_CREDENTIALS
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/CertificateReasons.h"
#include "platform/HostName.h"
#include "platform/win32/TlsLayer.h"

namespace platform::win32 {
namespace {

using namespace certificate_reasons;
// A handshake that is not TLS at all.
constexpr const char* kWrongVersionNumber = "wrong version number";

// What a TLS client on Linux demands of keys by default (OpenSSL's security level 2): 112 bits
// of security, that is RSA, DSA and DH keys of 2048 bits and elliptic curves of 224.
constexpr DWORD kMinFiniteFieldBits = 2048;
constexpr DWORD kMinCurveBits = 224;

constexpr unsigned char kAlertRecord = 0x15;

// A handshake never needs this many rounds; a peer that makes it take more is not a server.
constexpr int kMaxRoundsPerCall = 64;

constexpr ULONG kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                  ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                  ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                  ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_USE_SUPPLIED_CREDS;

std::wstring Widened(std::string_view latin1) {
  std::wstring wide;
  wide.reserve(latin1.size());
  for (const char c : latin1) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

std::string Utf8(const wchar_t* text, int length = -1) {
  if (!text) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, utf8.data(), size, nullptr, nullptr);
  if (length < 0 && !utf8.empty() && utf8.back() == '\0') utf8.pop_back();
  return utf8;
}

// An international name in its ASCII form; empty when it has none.
std::string AceName(std::string_view name) {
  const std::wstring wide = Widened(name);
  if (wide.empty()) return {};
  const int size = IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring ace(static_cast<std::size_t>(size), L'\0');
  if (IdnToAscii(0, wide.c_str(), static_cast<int>(wide.size()), ace.data(), size) <= 0) return {};
  return Utf8(ace.data(), size);
}

// The names `certificate` holds, for the host-name rules.
CertificateNames NamesOf(PCCERT_CONTEXT certificate) {
  CertificateNames names;
  const CERT_INFO* info = certificate->pCertInfo;
  if (const CERT_EXTENSION* extension =
          CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension)) {
    CERT_ALT_NAME_INFO* alternatives = nullptr;
    DWORD size = 0;
    if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                            extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr,
                            &alternatives, &size)) {
      for (DWORD i = 0; i < alternatives->cAltEntry; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = alternatives->rgAltEntry[i];
        if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
          names.dnsNames.push_back(Utf8(entry.pwszDNSName));
        } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
          names.ipAddresses.emplace_back(reinterpret_cast<const char*>(entry.IPAddress.pbData),
                                         entry.IPAddress.cbData);
        }
      }
      LocalFree(alternatives);
    }
  }
  CERT_NAME_INFO* subject = nullptr;
  DWORD size = 0;
  if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, info->Subject.pbData, info->Subject.cbData,
                          CRYPT_DECODE_ALLOC_FLAG, nullptr, &subject, &size)) {
    for (DWORD r = 0; r < subject->cRDN; ++r) {
      const CERT_RDN& rdn = subject->rgRDN[r];
      for (DWORD a = 0; a < rdn.cRDNAttr; ++a) {
        const CERT_RDN_ATTR& attribute = rdn.rgRDNAttr[a];
        if (!attribute.pszObjId || std::strcmp(attribute.pszObjId, szOID_COMMON_NAME) != 0) continue;
        const DWORD length = CertRDNValueToStrW(attribute.dwValueType,
                                                const_cast<CERT_RDN_VALUE_BLOB*>(&attribute.Value),
                                                nullptr, 0);
        std::wstring value(length, L'\0');
        CertRDNValueToStrW(attribute.dwValueType, const_cast<CERT_RDN_VALUE_BLOB*>(&attribute.Value),
                           value.data(), length);
        names.commonNames.push_back(Utf8(value.c_str()));
      }
    }
    LocalFree(subject);
  }
  return names;
}

bool SameCertificate(PCCERT_CONTEXT certificate, const std::string& der) {
  return certificate->cbCertEncoded == der.size() &&
         std::memcmp(certificate->pbCertEncoded, der.data(), der.size()) == 0;
}

bool SelfIssued(PCCERT_CONTEXT certificate) {
  return CertCompareCertificateName(X509_ASN_ENCODING, &certificate->pCertInfo->Issuer,
                                    &certificate->pCertInfo->Subject) != FALSE;
}

// Whether the key of `certificate` is too small for a TLS client of today.
bool KeyTooSmall(PCCERT_CONTEXT certificate) {
  CERT_PUBLIC_KEY_INFO* key = &certificate->pCertInfo->SubjectPublicKeyInfo;
  const DWORD bits = CertGetPublicKeyLength(X509_ASN_ENCODING, key);
  if (bits == 0 || !key->Algorithm.pszObjId) return false;
  const std::string_view algorithm = key->Algorithm.pszObjId;
  if (algorithm == szOID_ECC_PUBLIC_KEY) return bits < kMinCurveBits;
  if (algorithm == szOID_RSA_RSA || algorithm == szOID_X957_DSA || algorithm == szOID_RSA_DH ||
      algorithm == szOID_ANSI_X942_DH || algorithm == szOID_RSA_SSA_PSS) {
    return bits < kMinFiniteFieldBits;
  }
  return false;
}

// Whether `certificate` was signed with a digest too weak to trust (MD5, SHA-1, MD2, MD4).
bool WeakSignature(PCCERT_CONTEXT certificate) {
  const char* algorithm = certificate->pCertInfo->SignatureAlgorithm.pszObjId;
  if (!algorithm) return false;
  for (const char* weak : {szOID_RSA_MD5RSA, szOID_RSA_SHA1RSA, szOID_RSA_MD2RSA, szOID_RSA_MD4RSA,
                           szOID_OIWSEC_sha1RSASign, szOID_X957_SHA1DSA, szOID_ECDSA_SHA1,
                           szOID_OIWSEC_md5RSA}) {
    if (std::strcmp(algorithm, weak) == 0) return true;
  }
  return false;
}

// Whether `certificate` may issue certificates, as OpenSSL judges an issuer in a chain: its key
// usage, when it has one, allows signing certificates, and its basic constraints say it is a
// CA; without basic constraints, a version 1 root or one with a key usage is taken as a CA.
bool ActsAsCa(PCCERT_CONTEXT certificate) {
  const CERT_INFO* info = certificate->pCertInfo;
  BYTE usage[2] = {};
  const bool hasUsage =
      CertGetIntendedKeyUsage(X509_ASN_ENCODING, const_cast<CERT_INFO*>(info), usage, sizeof usage) != FALSE;
  if (hasUsage && !(usage[0] & CERT_KEY_CERT_SIGN_KEY_USAGE)) return false;
  if (const CERT_EXTENSION* extension =
          CertFindExtension(szOID_BASIC_CONSTRAINTS2, info->cExtension, info->rgExtension)) {
    CERT_BASIC_CONSTRAINTS2_INFO constraints{};
    DWORD size = sizeof constraints;
    return CryptDecodeObjectEx(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS2, extension->Value.pbData,
                               extension->Value.cbData, 0, nullptr, &constraints, &size) &&
           constraints.fCA;
  }
  return (info->dwVersion == CERT_V1 && SelfIssued(certificate)) || hasUsage;
}

// Whether an extended key usage of `certificate`, when it has one, excludes serving TLS.
bool ExcludesServerAuth(PCCERT_CONTEXT certificate) {
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(certificate, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size) ||
      size == 0) {
    return false;
  }
  std::vector<BYTE> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!CertGetEnhancedKeyUsage(certificate, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) {
    return false;
  }
  if (usage->cUsageIdentifier == 0) return false;
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
    const char* oid = usage->rgpszUsageIdentifier[i];
    // Netscape's and Microsoft's server-gated cryptography count as serving TLS too.
    if (std::strcmp(oid, szOID_PKIX_KP_SERVER_AUTH) == 0 || std::strcmp(oid, "2.16.840.1.113730.4.1") == 0 ||
        std::strcmp(oid, szOID_SERVER_GATED_CRYPTO) == 0) {
      return false;
    }
  }
  return true;
}

// Whether a key usage of the server's own certificate, when it has one, allows no TLS key
// exchange at all.
bool KeyUsageUnfitForTls(PCCERT_CONTEXT certificate) {
  BYTE usage[2] = {};
  if (!CertGetIntendedKeyUsage(X509_ASN_ENCODING, certificate->pCertInfo, usage, sizeof usage)) {
    return false;
  }
  return !(usage[0] & (CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_KEY_ENCIPHERMENT_KEY_USAGE |
                       CERT_KEY_AGREEMENT_KEY_USAGE));
}

// The handshake's failure in a few words, for the codes Schannel gives.
std::string HandshakeReason(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_ALGORITHM_MISMATCH:
      return "no protocol or cipher in common";
    case SEC_E_UNSUPPORTED_FUNCTION:
      return "unsupported protocol";
    case SEC_E_ILLEGAL_MESSAGE:
      return "illegal message";
    case SEC_E_INVALID_TOKEN:
      return "invalid message";
    case SEC_E_MESSAGE_ALTERED:
    case SEC_E_DECRYPT_FAILURE:
      return "message altered";
    case SEC_E_INTERNAL_ERROR:
      return "internal error";
    case SEC_E_NO_CREDENTIALS:
    case SEC_E_CERT_UNKNOWN:
      return "no certificate";
    case SEC_E_INSUFFICIENT_MEMORY:
      return "out of memory";
    default: {
      char text[48];
      std::snprintf(text, sizeof text, "handshake failed (0x%08lX)",
                    static_cast<unsigned long>(status));
      return text;
    }
  }
}

class SchannelLayer final : public TlsLayer {
 public:
  SchannelLayer(std::string_view host, std::vector<std::string> trustedDer)
      : host_(host), trusted_(std::move(trustedDer)) {
    // Server name indication for a name only: RFC 6066 has no place for an address.
    if (AddressBytes(host_).empty()) {
      const std::string_view name =
          !host_.empty() && host_.back() == '.' ? std::string_view(host_).substr(0, host_.size() - 1)
                                                : std::string_view(host_);
      const std::string ace = AceName(name);
      target_ = Widened(ace.empty() ? name : std::string_view(ace));
    }
  }

  ~SchannelLayer() override {
    if (haveContext_) DeleteSecurityContext(&context_);
    if (haveCredentials_) FreeCredentialsHandle(&credentials_);
  }

  SchannelLayer(const SchannelLayer&) = delete;
  SchannelLayer& operator=(const SchannelLayer&) = delete;

  TlsStep Begin(std::string& out) override {
    if (state_ != State::Fresh) return Fail(TlsFailure::Handshake, "handshake already begun");
    if (!AcquireCredentials()) return Fail(TlsFailure::Handshake, "no TLS support");
    state_ = State::Handshaking;
    return Step(nullptr, out);
  }

  TlsStep Handshake(std::string& in, std::string& out) override {
    if (state_ == State::Done) return TlsStep::Done;
    if (state_ != State::Handshaking) return TlsStep::Failed;
    for (int round = 0; round < kMaxRoundsPerCall && !in.empty(); ++round) {
      // A server that answers a ClientHello in plain text is no TLS server.
      if (!sawRecord_) {
        if (static_cast<unsigned char>(in[0]) < 0x14 || static_cast<unsigned char>(in[0]) > 0x18 ||
            (in.size() > 1 && in[1] != 3)) {
          return Fail(TlsFailure::Handshake, kWrongVersionNumber);
        }
        if (in.size() < 2) return TlsStep::Continue;
        sawRecord_ = true;
      }
      const std::size_t before = in.size();
      const TlsStep step = Step(&in, out);
      if (step != TlsStep::Continue || in.size() == before) return step;
    }
    return state_ == State::Failed ? TlsStep::Failed : TlsStep::Continue;
  }

  bool Decrypt(std::string& in, std::string& plain) override {
    if (state_ != State::Done) return false;
    while (!in.empty()) {
      // Up to TLS 1.2 a record's type is in the clear. An alert after the handshake ends the
      // session, close_notify or not; some Schannels (Wine's) decrypt close_notify as an empty
      // record rather than report the end.
      const bool alert = static_cast<unsigned char>(in[0]) == kAlertRecord;
      SecBuffer buffers[4] = {};
      buffers[0] = {static_cast<ULONG>(in.size()), SECBUFFER_DATA, in.data()};
      for (int i = 1; i < 4; ++i) buffers[i].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = DecryptMessage(&context_, &description, 0, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) return true;
      if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
        // SEC_I_CONTEXT_EXPIRED: the server's close_notify; anything else: a bad record.
        state_ = State::Ended;
        return false;
      }
      std::size_t extra = 0;
      for (const SecBuffer& buffer : buffers) {
        if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0) {
          plain.append(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
        } else if (buffer.BufferType == SECBUFFER_EXTRA) {
          extra = buffer.cbBuffer;
        }
      }
      in.erase(0, in.size() - extra);
      if (alert) {
        state_ = State::Ended;
        return false;
      }
      if (status == SEC_I_RENEGOTIATE && !TakePostHandshake(in)) {
        state_ = State::Ended;
        return false;
      }
    }
    return true;
  }

  bool Encrypt(std::string_view plain, std::string& out) override {
    if (state_ != State::Done) return false;
    std::string record;
    while (!plain.empty()) {
      const std::size_t chunk = std::min<std::size_t>(plain.size(), sizes_.cbMaximumMessage);
      record.assign(sizes_.cbHeader + chunk + sizes_.cbTrailer, '\0');
      std::memcpy(record.data() + sizes_.cbHeader, plain.data(), chunk);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<ULONG>(chunk), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + chunk},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
      if (EncryptMessage(&context_, 0, &description, 0) != SEC_E_OK) return false;
      // The trailer may come out shorter than its room; the three parts go out back to back.
      out.append(static_cast<const char*>(buffers[0].pvBuffer), buffers[0].cbBuffer);
      out.append(static_cast<const char*>(buffers[1].pvBuffer), buffers[1].cbBuffer);
      out.append(static_cast<const char*>(buffers[2].pvBuffer), buffers[2].cbBuffer);
      plain.remove_prefix(chunk);
    }
    return true;
  }

  TlsFailure Failure() const override { return failure_; }
  std::string Reason() const override { return reason_; }

 private:
  enum class State : unsigned char { Fresh, Handshaking, Done, Failed, Ended };

  bool AcquireCredentials() {
    // TLS 1.2 and 1.3 where the system has them, as a Linux client offers by default.
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols =
        static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));
    SCH_CREDENTIALS modern{};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    modern.cTlsParameters = 1;
    modern.pTlsParameters = &parameters;
    TimeStamp expiry{};
    wchar_t package[] = UNISP_NAME_W;
    if (AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &modern,
                                  nullptr, nullptr, &credentials_, &expiry) == SEC_E_OK) {
      haveCredentials_ = true;
      return true;
    }
    // Systems before Windows 10 1809 know only the older structure, and TLS 1.2 at most.
    SCHANNEL_CRED classic{};
    classic.dwVersion = SCHANNEL_CRED_VERSION;
    classic.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    classic.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    haveCredentials_ =
        AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &classic,
                                  nullptr, nullptr, &credentials_, &expiry) == SEC_E_OK;
    return haveCredentials_;
  }

  // InitializeSecurityContext on the bytes at the front of `in` (none to begin).
  TlsStep Step(std::string* in, std::string& out) {
    SECURITY_STATUS status = SEC_I_INCOMPLETE_CREDENTIALS;
    // A server that asks for a client certificate is answered without one; the message that
    // asked is offered again, as is.
    for (int attempt = 0; attempt < 4 && status == SEC_I_INCOMPLETE_CREDENTIALS; ++attempt) {
      status = Initialize(in, out);
    }
    switch (status) {
      case SEC_E_INCOMPLETE_MESSAGE:
      case SEC_I_CONTINUE_NEEDED:
        return TlsStep::Continue;
      case SEC_E_OK:
        return Finish();
      default:
        return Fail(TlsFailure::Handshake, HandshakeReason(status));
    }
  }

  // One call of InitializeSecurityContext; takes from `in` what it used.
  SECURITY_STATUS Initialize(std::string* in, std::string& out) {
    SecBuffer input[2] = {};
    if (in) {
      input[0] = {static_cast<ULONG>(in->size()), SECBUFFER_TOKEN, in->data()};
      input[1] = {0, SECBUFFER_EMPTY, nullptr};
    }
    SecBufferDesc inputDescription{SECBUFFER_VERSION, 2, input};
    SecBuffer output[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
    SecBufferDesc outputDescription{SECBUFFER_VERSION, 2, output};
    ULONG attributes = 0;
    TimeStamp expiry{};
    const SECURITY_STATUS status = InitializeSecurityContextW(
        &credentials_, haveContext_ ? &context_ : nullptr,
        target_.empty() ? nullptr : target_.data(), kContextRequest, 0, 0,
        in ? &inputDescription : nullptr, 0, haveContext_ ? nullptr : &context_,
        &outputDescription, &attributes, &expiry);
    if (!haveContext_ && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
                          (FAILED(status) && context_.dwLower != 0))) {
      haveContext_ = true;
    }
    for (SecBuffer& buffer : output) {
      // A failed handshake's alert is sent too, so that the server learns why.
      if (buffer.pvBuffer && buffer.cbBuffer > 0 && buffer.BufferType == SECBUFFER_TOKEN) {
        out.append(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
      }
      if (buffer.pvBuffer) FreeContextBuffer(buffer.pvBuffer);
    }
    if (in && status != SEC_E_INCOMPLETE_MESSAGE && status != SEC_I_INCOMPLETE_CREDENTIALS) {
      const std::size_t extra = input[1].BufferType == SECBUFFER_EXTRA ? input[1].cbBuffer : 0;
      in->erase(0, in->size() - std::min<std::size_t>(extra, in->size()));
    }
    return status;
  }

  TlsStep Finish() {
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK ||
        sizes_.cbMaximumMessage == 0) {
      return Fail(TlsFailure::Handshake, "internal error");
    }
    PCCERT_CONTEXT certificate = nullptr;
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate) !=
            SEC_E_OK ||
        !certificate) {
      return Fail(TlsFailure::Certificate, kNoCertificate);
    }
    std::vector<std::string> problems;
    if (!CertificateNamesMatchHost(NamesOf(certificate), host_, AceName)) {
      problems.emplace_back(kHostNameMismatch);
    }
    for (std::string& problem : ChainProblems(certificate)) {
      if (std::find(problems.begin(), problems.end(), problem) == problems.end()) {
        problems.push_back(std::move(problem));
      }
    }
    CertFreeCertificateContext(certificate);
    if (!problems.empty()) {
      std::string reason;
      for (const std::string& problem : problems) {
        if (!reason.empty()) reason += ", ";
        reason += problem;
      }
      return Fail(TlsFailure::Certificate, std::move(reason));
    }
    state_ = State::Done;
    return TlsStep::Done;
  }

  // The problems of the chain from `certificate` to a root, in the order of the chain.
  std::vector<std::string> ChainProblems(PCCERT_CONTEXT certificate) const {
    std::vector<std::string> problems;
    const auto add = [&problems](const char* problem) {
      if (std::find(problems.begin(), problems.end(), problem) == problems.end()) {
        problems.emplace_back(problem);
      }
    };
    // The chain is looked for among the certificates the server sent and those the host
    // named, besides the system's stores.
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    HCERTSTORE named = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!extra || !named) {
      if (extra) CertCloseStore(extra, 0);
      if (named) CertCloseStore(named, 0);
      add(kCheckFailed);
      return problems;
    }
    for (const std::string& der : trusted_) {
      (void)CertAddEncodedCertificateToStore(named, X509_ASN_ENCODING,
                                             reinterpret_cast<const BYTE*>(der.data()),
                                             static_cast<DWORD>(der.size()),
                                             CERT_STORE_ADD_USE_EXISTING, nullptr);
    }
    (void)CertAddStoreToCollection(extra, named, 0, 0);
    if (certificate->hCertStore) (void)CertAddStoreToCollection(extra, certificate->hCertStore, 0, 0);

    char* usages[] = {const_cast<char*>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
    parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, certificate, nullptr, extra, &parameters, 0, nullptr,
                                 &chain) ||
        !chain || chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
      if (chain) CertFreeCertificateChain(chain);
      CertCloseStore(extra, 0);
      CertCloseStore(named, 0);
      add(kCheckFailed);
      return problems;
    }
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    const DWORD last = simple->cElement - 1;
    const PCCERT_CONTEXT top = simple->rgpElement[last]->pCertContext;
    // A chain that ends in a certificate the host named is trusted, whether or not the system
    // trusts it too.
    const bool namedTop = std::any_of(trusted_.begin(), trusted_.end(),
                                      [top](const std::string& der) { return SameCertificate(top, der); });
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    for (DWORD i = 0; i <= last; ++i) {
      const CERT_CHAIN_ELEMENT* element = simple->rgpElement[i];
      const PCCERT_CONTEXT context = element->pCertContext;
      DWORD status = element->TrustStatus.dwErrorStatus;
      if (i == last) {
        status |= simple->TrustStatus.dwErrorStatus &
                  (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT);
        if (namedTop) status &= ~(CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN);
      }
      if (status & CERT_TRUST_IS_PARTIAL_CHAIN) add(kIssuerNotTrusted);
      if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) {
        // A self-signed certificate the server sent itself: as OpenSSL has it, "self-signed";
        // one found elsewhere that the system does not trust: "issuer not trusted".
        const bool sentByServer =
            i == 0 || (certificate->hCertStore &&
                       CertFindCertificateInStore(certificate->hCertStore, X509_ASN_ENCODING, 0,
                                                  CERT_FIND_EXISTING, context, nullptr) != nullptr);
        add(SelfIssued(context) && sentByServer ? kSelfSigned : kIssuerNotTrusted);
      }
      // An issuer must be a CA fit for TLS, a server's certificate fit for a key exchange;
      // OpenSSL names both problems of an issuer that is no CA.
      if (i > 0 && !ActsAsCa(context)) {
        add(kNotACa);
        add(kWrongKeyUsage);
      }
      if (ExcludesServerAuth(context) || (i == 0 && KeyUsageUnfitForTls(context))) add(kWrongKeyUsage);
      if (status & CERT_TRUST_IS_EXPLICIT_DISTRUST) add(kBlocked);
      // A signature over a weak digest is refused for that alone; whether it also verifies
      // depends on the system (Wine cannot check ECDSA over SHA-1), so it is not judged.
      // The signature of a root on itself proves nothing, so its digest does not matter.
      const bool weakSignature = (i < last || !SelfIssued(context)) && WeakSignature(context);
      if ((status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) && !weakSignature) add(kBadSignature);
      if (status & CERT_TRUST_IS_NOT_TIME_VALID) {
        add(CompareFileTime(&now, &context->pCertInfo->NotBefore) < 0 ? kNotYetValid : kExpired);
      }
      if (status & CERT_TRUST_IS_REVOKED) add(kRevoked);
      if (status & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) add(kNotACa);
      if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) add(kWrongKeyUsage);
      if (status & CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT) add(kUnknownCriticalExtension);
      if (status & CERT_TRUST_INVALID_EXTENSION) add(kBadExtension);
      if (status & (CERT_TRUST_INVALID_POLICY_CONSTRAINTS | CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY)) {
        add(kPolicyNotMet);
      }
      if (status & (CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
                    CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT |
                    CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT |
                    CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT)) {
        add(kNameNotPermitted);
      }
      if (status & CERT_TRUST_IS_CYCLIC) add(kChainLoops);
      if (KeyTooSmall(context)) add(kKeyTooSmall);
      if (weakSignature) add(kWeakSignature);
    }
    CertFreeCertificateChain(chain);
    CertCloseStore(extra, 0);
    CertCloseStore(named, 0);
    return problems;
  }

  // A handshake message after the handshake (a TLS 1.3 session ticket, a key update). Only
  // those that need no answer are taken: this layer has nothing to send one with.
  bool TakePostHandshake(std::string& in) {
    SecBuffer input[2] = {{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, in.empty() ? nullptr : in.data()},
                          {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inputDescription{SECBUFFER_VERSION, 2, input};
    SecBuffer output[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
    SecBufferDesc outputDescription{SECBUFFER_VERSION, 2, output};
    ULONG attributes = 0;
    TimeStamp expiry{};
    const SECURITY_STATUS status = InitializeSecurityContextW(
        &credentials_, &context_, target_.empty() ? nullptr : target_.data(), kContextRequest, 0,
        0, &inputDescription, 0, nullptr, &outputDescription, &attributes, &expiry);
    bool answered = false;
    for (SecBuffer& buffer : output) {
      if (buffer.pvBuffer && buffer.cbBuffer > 0 && buffer.BufferType == SECBUFFER_TOKEN) answered = true;
      if (buffer.pvBuffer) FreeContextBuffer(buffer.pvBuffer);
    }
    if (status != SEC_E_OK || answered) return false;
    const std::size_t extra = input[1].BufferType == SECBUFFER_EXTRA ? input[1].cbBuffer : 0;
    in.erase(0, in.size() - std::min<std::size_t>(extra, in.size()));
    return true;
  }

  TlsStep Fail(TlsFailure failure, std::string reason) {
    state_ = State::Failed;
    failure_ = failure;
    reason_ = std::move(reason);
    return TlsStep::Failed;
  }

  std::string host_;
  std::vector<std::string> trusted_;
  std::wstring target_;  // the name sent as server name indication; empty for an address
  CredHandle credentials_{};
  CtxtHandle context_{};
  bool haveCredentials_ = false;
  bool haveContext_ = false;
  bool sawRecord_ = false;
  State state_ = State::Fresh;
  SecPkgContext_StreamSizes sizes_{};
  TlsFailure failure_ = TlsFailure::Handshake;
  std::string reason_;
};

}  // namespace

std::unique_ptr<TlsLayer> MakeSchannelLayer(std::string_view host,
                                            std::vector<std::string> trustedDer) {
  return std::make_unique<SchannelLayer>(host, std::move(trustedDer));
}

}  // namespace platform::win32
