// SPDX-License-Identifier: MIT
// Why a server's certificate was refused, in the words the control reports: one each, the
// same whichever TLS implementation found the problem (Qt and OpenSSL on Linux, the
// Windows certificate chain under Schannel). Plain C++, for both builds.
#pragma once

namespace platform::certificate_reasons {

inline constexpr const char* kIssuerNotTrusted = "issuer not trusted";
inline constexpr const char* kSelfSigned = "self-signed certificate";
inline constexpr const char* kBadSignature = "bad signature";
inline constexpr const char* kUnreadableIssuerKey = "unreadable issuer key";
inline constexpr const char* kNotYetValid = "not yet valid";
inline constexpr const char* kExpired = "expired";
inline constexpr const char* kBadDates = "bad validity dates";
inline constexpr const char* kRevoked = "revoked";
inline constexpr const char* kRevocationUnknown = "revocation status unknown";
inline constexpr const char* kBadRevocationList = "bad revocation list";
inline constexpr const char* kNotACa = "not a CA";
inline constexpr const char* kChainTooLong = "chain too long";
inline constexpr const char* kWrongKeyUsage = "wrong key usage";
inline constexpr const char* kRejected = "rejected";
inline constexpr const char* kIssuerMismatch = "issuer mismatch";
inline constexpr const char* kNoCertificate = "no certificate";
inline constexpr const char* kHostNameMismatch = "host name mismatch";
inline constexpr const char* kBlocked = "blocked certificate";
inline constexpr const char* kKeyTooSmall = "key too small";
inline constexpr const char* kWeakSignature = "weak signature algorithm";
inline constexpr const char* kUnknownCriticalExtension = "unknown critical extension";
inline constexpr const char* kBadExtension = "bad extension";
inline constexpr const char* kProxyCertificate = "proxy certificate";
inline constexpr const char* kPolicyNotMet = "policy not met";
inline constexpr const char* kNameNotPermitted = "name not permitted by issuer";
inline constexpr const char* kChainLoops = "chain loops";
inline constexpr const char* kNotSuiteB = "not Suite B";
inline constexpr const char* kNoTransparency = "no certificate transparency";
inline constexpr const char* kUnsupportedSignature = "unsupported signature algorithm";
inline constexpr const char* kMalformed = "malformed certificate";
inline constexpr const char* kExplicitCurve = "explicit curve parameters";
inline constexpr const char* kNoTlsSupport = "no TLS support";
inline constexpr const char* kOutOfMemory = "out of memory";
inline constexpr const char* kCheckFailed = "verification failed";
// A problem the TLS library reports without saying which.
inline constexpr const char* kUnnamed = "refused by the TLS library";

}  // namespace platform::certificate_reasons
