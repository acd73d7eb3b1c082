// SPDX-License-Identifier: MIT
// Why a server's certificate was refused, in a few words each ("expired", "key too small").
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslError>

#include <string>
#include <vector>

namespace platform {

// The reasons for `errors`, the problems TLS found with the certificate chain `chain` (the
// server's certificate first), in order and each once. `trusted`: the certificates trusted
// besides the system's store. The host name is not judged here: a host name mismatch among
// `errors` is left out.
[[nodiscard]] std::vector<std::string> certificateProblems(const QList<QSslError>& errors,
                                                           const QList<QSslCertificate>& chain,
                                                           const QList<QSslCertificate>& trusted);

// The reason for one verification error of the TLS library (OpenSSL's X509_V_ERR_...), or
// empty for a code it does not know.
[[nodiscard]] std::string verificationProblem(int code);

}  // namespace platform
