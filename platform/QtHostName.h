// SPDX-License-Identifier: MIT
// Whether a server's certificate is for the host name a client connected to, as RFC 6125
// says: its DNS and IP subject alternative names alone when it has any, its common name only
// when it has none; an address only against an IP address entry; a wildcard only as the
// whole left-most label.
#pragma once

#include <QSslCertificate>

#include <string_view>

namespace platform {

// `host` as the user gave it (Latin-1): a name, or an IPv4 or IPv6 address. Letter case and
// one final dot do not matter; an international name is compared in its ASCII form.
[[nodiscard]] bool certificateMatchesHost(const QSslCertificate& certificate, std::string_view host);

}  // namespace platform
