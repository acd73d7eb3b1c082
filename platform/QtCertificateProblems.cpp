// SPDX-License-Identifier: MIT
#include "platform/QtCertificateProblems.h"

#include <QByteArray>

#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <dlfcn.h>

#include <algorithm>
#include <optional>

#include "platform/CertificateReasons.h"

namespace platform {
namespace {

using namespace certificate_reasons;

// The reason for a problem Qt names, or null for one it leaves unspecified.
const char* QtProblem(QSslError::SslError error) {
  // Several Qt errors share one reason, and the reasons are the same constants verificationProblem
  // gives for the TLS library's codes, so both stages of certificateProblems use the same words.
  switch (error) {
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
      return kIssuerNotTrusted;
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
      return kSelfSigned;
    case QSslError::UnableToDecryptCertificateSignature:
    case QSslError::CertificateSignatureFailed:
      return kBadSignature;
    case QSslError::UnableToDecodeIssuerPublicKey:
      return kUnreadableIssuerKey;
    case QSslError::CertificateNotYetValid:
      return kNotYetValid;
    case QSslError::CertificateExpired:
      return kExpired;
    case QSslError::InvalidNotBeforeField:
    case QSslError::InvalidNotAfterField:
      return kBadDates;
    case QSslError::CertificateRevoked:
      return kRevoked;
    case QSslError::InvalidCaCertificate:
      return kNotACa;
    case QSslError::PathLengthExceeded:
      return kChainTooLong;
    case QSslError::InvalidPurpose:
      return kWrongKeyUsage;
    case QSslError::CertificateRejected:
      return kRejected;
    case QSslError::SubjectIssuerMismatch:
    case QSslError::AuthorityIssuerSerialNumberMismatch:
      return kIssuerMismatch;
    case QSslError::NoPeerCertificate:
      return kNoCertificate;
    case QSslError::HostNameMismatch:
      return kHostNameMismatch;
    case QSslError::NoSslSupport:
      return kNoTlsSupport;
    case QSslError::CertificateBlacklisted:
      return kBlocked;
    // All the status-check outcomes here report revocation as unknown rather than as revoked.
    case QSslError::CertificateStatusUnknown:
    case QSslError::OcspNoResponseFound:
    case QSslError::OcspMalformedRequest:
    case QSslError::OcspMalformedResponse:
    case QSslError::OcspInternalError:
    case QSslError::OcspTryLater:
    case QSslError::OcspSigRequred:
    case QSslError::OcspUnauthorized:
    case QSslError::OcspResponseCannotBeTrusted:
    case QSslError::OcspResponseCertIdUnknown:
    case QSslError::OcspResponseExpired:
    case QSslError::OcspStatusUnknown:
      return kRevocationUnknown;
    case QSslError::NoError:
    case QSslError::UnspecifiedError:
      break;
  }
  // NoError, UnspecifiedError and any value not named above reach here, and certificateProblems
  // treats a null as a reason to verify again.
  return nullptr;
}

// Qt reports every verification error it has no name for as unspecified. To say which it
// was, the chain is verified once more, as a TLS client verifies it, with the TLS library Qt
// has loaded. The library is only looked up, never loaded from here, so a session without TLS
// never loads it.
struct OpenSsl {
  // Each pointer takes its type from the library's own declaration, so Bind casts to the exact
  // signature; all stay null until bound.
  decltype(&::d2i_X509) d2iX509 = nullptr;
  decltype(&::X509_free) x509Free = nullptr;
  decltype(&::X509_STORE_new) storeNew = nullptr;
  decltype(&::X509_STORE_free) storeFree = nullptr;
  decltype(&::X509_STORE_add_cert) storeAddCert = nullptr;
  decltype(&::X509_STORE_set_default_paths) storeSetDefaultPaths = nullptr;
  decltype(&::X509_STORE_CTX_new) contextNew = nullptr;
  decltype(&::X509_STORE_CTX_free) contextFree = nullptr;
  decltype(&::X509_STORE_CTX_init) contextInit = nullptr;
  decltype(&::X509_STORE_CTX_set_default) contextSetDefault = nullptr;
  decltype(&::X509_STORE_CTX_get0_param) contextParam = nullptr;
  decltype(&::X509_STORE_CTX_set_verify_cb) contextSetCallback = nullptr;
  decltype(&::X509_STORE_CTX_get_error) contextError = nullptr;
  decltype(&::X509_VERIFY_PARAM_set_auth_level) paramSetAuthLevel = nullptr;
  decltype(&::X509_verify_cert) verify = nullptr;
  decltype(&::OPENSSL_sk_new_null) stackNew = nullptr;
  decltype(&::OPENSSL_sk_push) stackPush = nullptr;
  decltype(&::OPENSSL_sk_free) stackFree = nullptr;
  // Read once, from a fresh client context, and applied as the verification's authentication
  // level.
  int securityLevel = 0;  // what a TLS client of this system demands of keys and signatures
};

// Works for any pointer type F; dlsym returns void*, which POSIX allows to be cast to a function
// pointer.
template <class F>
bool Bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

std::optional<OpenSsl> LoadedOpenSsl() {
  // The file names carry the shared-library version of the headers compiled against, so only a
  // library of that version is found.
  const std::string version = std::to_string(OPENSSL_SHLIB_VERSION);
  // RTLD_NOLOAD returns a handle only for a library already in the process; the handles stay open
  // so the bound pointers stay valid.
  void* crypto = dlopen(("libcrypto.so." + version).c_str(), RTLD_NOW | RTLD_NOLOAD);
  void* ssl = dlopen(("libssl.so." + version).c_str(), RTLD_NOW | RTLD_NOLOAD);
  // Both libraries are needed: the checks come from libcrypto and the security level from libssl.
  if (!crypto || !ssl) return std::nullopt;
  OpenSsl api;
  // These four are used only to read the security level and are not kept.
  decltype(&::TLS_client_method) clientMethod = nullptr;
  decltype(&::SSL_CTX_new) sslContextNew = nullptr;
  decltype(&::SSL_CTX_free) sslContextFree = nullptr;
  decltype(&::SSL_CTX_get_security_level) sslContextLevel = nullptr;
  // The chain stops at the first missing symbol, and any miss returns nullopt, so a partly bound
  // set never escapes.
  const bool bound =
      Bind(crypto, "d2i_X509", api.d2iX509) && Bind(crypto, "X509_free", api.x509Free) &&
      Bind(crypto, "X509_STORE_new", api.storeNew) &&
      Bind(crypto, "X509_STORE_free", api.storeFree) &&
      Bind(crypto, "X509_STORE_add_cert", api.storeAddCert) &&
      Bind(crypto, "X509_STORE_set_default_paths", api.storeSetDefaultPaths) &&
      Bind(crypto, "X509_STORE_CTX_new", api.contextNew) &&
      Bind(crypto, "X509_STORE_CTX_free", api.contextFree) &&
      Bind(crypto, "X509_STORE_CTX_init", api.contextInit) &&
      Bind(crypto, "X509_STORE_CTX_set_default", api.contextSetDefault) &&
      Bind(crypto, "X509_STORE_CTX_get0_param", api.contextParam) &&
      Bind(crypto, "X509_STORE_CTX_set_verify_cb", api.contextSetCallback) &&
      Bind(crypto, "X509_STORE_CTX_get_error", api.contextError) &&
      Bind(crypto, "X509_VERIFY_PARAM_set_auth_level", api.paramSetAuthLevel) &&
      Bind(crypto, "X509_verify_cert", api.verify) &&
      Bind(crypto, "OPENSSL_sk_new_null", api.stackNew) &&
      Bind(crypto, "OPENSSL_sk_push", api.stackPush) &&
      Bind(crypto, "OPENSSL_sk_free", api.stackFree) &&
      Bind(ssl, "TLS_client_method", clientMethod) && Bind(ssl, "SSL_CTX_new", sslContextNew) &&
      Bind(ssl, "SSL_CTX_free", sslContextFree) &&
      Bind(ssl, "SSL_CTX_get_security_level", sslContextLevel);
  if (!bound) return std::nullopt;
  // A client context is created only to read its security level and is freed at once.
  SSL_CTX* context = sslContextNew(clientMethod());
  if (!context) return std::nullopt;
  api.securityLevel = sslContextLevel(context);
  sslContextFree(context);
  return api;
}

const OpenSsl* Library() {
  // A function-local static is initialised once, under the language's thread-safe guard, and a
  // failed lookup is cached too, so the libraries are probed at most once per process.
  static const std::optional<OpenSsl> api = LoadedOpenSsl();
  return api ? &*api : nullptr;
}

// The verify callback has no user argument, so it finds the current vector through this;
// thread_local keeps verifications on different threads apart.
thread_local std::vector<int>* collected = nullptr;

// Notes every problem and goes on, so that all of them are found.
int CollectError(int ok, X509_STORE_CTX* context) {
  // Runs only while VerificationErrors has set collected, which it does only after Library()
  // returned non-null.
  if (!ok && collected) collected->push_back(Library()->contextError(context));
  // Returning 1 lets verification go on past each failure, so every problem is reported, not just
  // the first.
  return 1;
}

// The library's verification error codes for `chain`, checked as a TLS client's handshake
// checks it; empty when the library cannot be reached.
std::vector<int> VerificationErrors(const QList<QSslCertificate>& chain,
                                    const QList<QSslCertificate>& trusted) {
  const OpenSsl* const ssl = Library();
  // An empty result, with no library or no chain, makes certificateProblems fall back to kUnnamed.
  if (!ssl || chain.isEmpty()) return {};
  std::vector<X509*> certificates;
  // Every certificate decoded is recorded for freeing at the end; d2i advances the local bytes
  // pointer, not der.
  const auto decode = [&](const QSslCertificate& certificate) -> X509* {
    const QByteArray der = certificate.toDer();
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    X509* x509 = ssl->d2iX509(nullptr, &bytes, der.size());
    if (x509) certificates.push_back(x509);
    return x509;
  };
  std::vector<int> errors;
  // If any of these allocations or the leaf's decoding fails, nothing is verified and the cleanup
  // below still runs.
  X509_STORE* store = ssl->storeNew();
  OPENSSL_STACK* untrusted = ssl->stackNew();
  X509_STORE_CTX* context = ssl->contextNew();
  X509* const leaf = decode(chain.first());
  if (store && untrusted && context && leaf) {
    (void)ssl->storeSetDefaultPaths(store);
    for (const QSslCertificate& certificate : trusted) {
      if (X509* x509 = decode(certificate)) (void)ssl->storeAddCert(store, x509);
    }
    // Index 0 is the server's certificate; the rest are offered as untrusted intermediates for
    // building the path, and any that fail to decode are skipped.
    for (qsizetype i = 1; i < chain.size(); ++i) {
      if (X509* x509 = decode(chain[i])) (void)ssl->stackPush(untrusted, x509);
    }
    // "ssl_server" sets the purpose and trust a TLS client applies to a server's certificate.
    if (ssl->contextInit(context, store, leaf, reinterpret_cast<STACK_OF(X509)*>(untrusted)) == 1 &&
        ssl->contextSetDefault(context, "ssl_server") == 1) {
      // Rejects keys and signatures weaker than the client's security level, as a handshake would,
      // giving for example key too small.
      ssl->paramSetAuthLevel(ssl->contextParam(context), ssl->securityLevel);
      ssl->contextSetCallback(context, CollectError);
      // Set only around the verify call, so the callback never writes to errors after this
      // function returns; the verify result is ignored because the collected codes carry the
      // answer.
      collected = &errors;
      (void)ssl->verify(context);
      collected = nullptr;
    }
  }
  // The context and the stack point at the certificates, so they go first and the certificates
  // last; freeing the stack releases only the stack itself.
  if (context) ssl->contextFree(context);
  if (untrusted) ssl->stackFree(untrusted);
  if (store) ssl->storeFree(store);
  for (X509* x509 : certificates) ssl->x509Free(x509);
  return errors;
}

}  // namespace

std::string verificationProblem(int code) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return kIssuerNotTrusted;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return kSelfSigned;
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_SIGNATURE_ALGORITHM_MISMATCH:
    case X509_V_ERR_SIGNATURE_ALGORITHM_INCONSISTENCY:
      return kBadSignature;
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_NO_ISSUER_PUBLIC_KEY:
      return kUnreadableIssuerKey;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return kNotYetValid;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return kExpired;
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return kBadDates;
    case X509_V_ERR_CERT_REVOKED:
      return kRevoked;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_OCSP_VERIFY_NEEDED:
    case X509_V_ERR_OCSP_VERIFY_FAILED:
    case X509_V_ERR_OCSP_CERT_UNKNOWN:
      return kRevocationUnknown;
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
      return kBadRevocationList;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_KU_KEY_CERT_SIGN_INVALID_FOR_NON_CA:
    case X509_V_ERR_PATHLEN_INVALID_FOR_NON_CA:
      return kNotACa;
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED:
      return kChainTooLong;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
    case X509_V_ERR_PATHLEN_WITHOUT_KU_KEY_CERT_SIGN:
    case X509_V_ERR_CA_CERT_MISSING_KEY_USAGE:
      return kWrongKeyUsage;
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_APPLICATION_VERIFICATION:
    case X509_V_ERR_DANE_NO_MATCH:
      return kRejected;
    case X509_V_ERR_SUBJECT_ISSUER_MISMATCH:
    case X509_V_ERR_AKID_SKID_MISMATCH:
    case X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH:
      return kIssuerMismatch;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return kHostNameMismatch;
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
      return kKeyTooSmall;
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return kWeakSignature;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return kUnknownCriticalExtension;
    case X509_V_ERR_INVALID_EXTENSION:
    case X509_V_ERR_UNSUPPORTED_EXTENSION_FEATURE:
    case X509_V_ERR_UNNESTED_RESOURCE:
    case X509_V_ERR_EMPTY_SUBJECT_ALT_NAME:
    case X509_V_ERR_EMPTY_SUBJECT_SAN_NOT_CRITICAL:
    case X509_V_ERR_CA_BCONS_NOT_CRITICAL:
    case X509_V_ERR_AUTHORITY_KEY_IDENTIFIER_CRITICAL:
    case X509_V_ERR_SUBJECT_KEY_IDENTIFIER_CRITICAL:
    case X509_V_ERR_MISSING_AUTHORITY_KEY_IDENTIFIER:
    case X509_V_ERR_MISSING_SUBJECT_KEY_IDENTIFIER:
    case X509_V_ERR_EXTENSIONS_REQUIRE_VERSION_3:
      return kBadExtension;
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED:
    case X509_V_ERR_PROXY_SUBJECT_NAME_VIOLATION:
      return kProxyCertificate;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_NO_EXPLICIT_POLICY:
      return kPolicyNotMet;
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
      return kNameNotPermitted;
    case X509_V_ERR_PATH_LOOP:
      return kChainLoops;
    case X509_V_ERR_SUITE_B_INVALID_VERSION:
    case X509_V_ERR_SUITE_B_INVALID_ALGORITHM:
    case X509_V_ERR_SUITE_B_INVALID_CURVE:
    case X509_V_ERR_SUITE_B_INVALID_SIGNATURE_ALGORITHM:
    case X509_V_ERR_SUITE_B_LOS_NOT_ALLOWED:
    case X509_V_ERR_SUITE_B_CANNOT_SIGN_P_384_WITH_P_256:
      return kNotSuiteB;
    case X509_V_ERR_NO_VALID_SCTS:
      return kNoTransparency;
    case X509_V_ERR_UNSUPPORTED_SIGNATURE_ALGORITHM:
      return kUnsupportedSignature;
    case X509_V_ERR_ISSUER_NAME_EMPTY:
    case X509_V_ERR_SUBJECT_NAME_EMPTY:
      return kMalformed;
    case X509_V_ERR_EC_KEY_EXPLICIT_PARAMS:
      return kExplicitCurve;
    case X509_V_ERR_OUT_OF_MEM:
      return kOutOfMemory;
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_ERR_INVALID_CALL:
    case X509_V_ERR_STORE_LOOKUP:
      return kCheckFailed;
    // An unlisted code gives an empty string, which certificateProblems replaces with
    // kCheckFailed.
    default:
      return {};
  }
}

// Works in two stages: first the reasons for errors Qt names, then, only when some error was
// unnamed, the TLS library's own verification of the chain.
std::vector<std::string> certificateProblems(const QList<QSslError>& errors,
                                             const QList<QSslCertificate>& chain,
                                             const QList<QSslCertificate>& trusted) {
  std::vector<std::string> problems;
  // Keeps first-seen order and drops repeats; returns false only for an empty reason, so the
  // caller can substitute one.
  const auto add = [&problems](std::string problem) {
    if (problem.empty()) return false;
    if (std::find(problems.begin(), problems.end(), problem) == problems.end()) {
      problems.push_back(std::move(problem));
    }
    return true;
  };
  bool unnamed = false;
  for (const QSslError& error : errors) {
    // Host name mismatches are left out, as the header states, and NoError carries no problem.
    if (error.error() == QSslError::HostNameMismatch || error.error() == QSslError::NoError) continue;
    if (const char* problem = QtProblem(error.error())) {
      add(problem);
    } else {
      // Any error without a Qt reason, UnspecifiedError among them, starts the second stage.
      unnamed = true;
    }
  }
  // When Qt named every error, the TLS library is never touched.
  if (!unnamed) return problems;
  // All codes are added, including ones Qt already named, and add collapses the repeats: if Qt
  // reports expired and unspecified and the library reports expired and key too small, the result
  // is expired, key too small.
  const std::vector<int> codes = VerificationErrors(chain, trusted);
  for (const int code : codes) {
    // The library's host name codes are dropped too, keeping the host name out of the result
    // either way.
    if (verificationProblem(code) == kHostNameMismatch) continue;
    // A code verificationProblem does not know still shows up, as kCheckFailed.
    if (!add(verificationProblem(code))) add(kCheckFailed);
  }
  // No codes at all (library missing, chain empty, or verification found nothing) leaves Qt's
  // unspecified error reported as kUnnamed.
  if (codes.empty()) add(kUnnamed);
  return problems;
}

}  // namespace platform
