// SPDX-License-Identifier: MIT
// Whether a server's certificate is for the host name a client connected to, as RFC 6125
// says, on the names taken out of the certificate: its DNS and IP subject alternative names
// alone when it has any, its common names only when it has none; an address only against an
// IP address entry; a wildcard only as the whole left-most label. Free of any TLS library, so
// every build judges names alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The names a certificate holds, as they are written in it.
struct CertificateNames {
  std::vector<std::string> dnsNames;     // dNSName alternative names
  std::vector<std::string> ipAddresses;  // iPAddress alternative names: 4 or 16 bytes each
  std::vector<std::string> commonNames;  // the subject's common names, UTF-8
};

// The address `text` stands for, as 4 (IPv4) or 16 (IPv6) bytes in network order; empty when
// it is not an address. Takes what a socket takes: "127.0.0.1", "127.1", "0x7f.0.0.1", "::1",
// "::ffff:1.2.3.4", "fe80::1%eth0" (the scope is dropped), with surrounding white space.
[[nodiscard]] std::string AddressBytes(std::string_view text);

// `host` as the user gave it: a name, or an IPv4 or IPv6 address. Letter case and one final
// dot do not matter. `toAscii` turns an international name into its ASCII form (empty when it
// cannot); without it a name is compared as it is.
using ToAsciiName = std::string (*)(std::string_view name);
[[nodiscard]] bool CertificateNamesMatchHost(const CertificateNames& names, std::string_view host,
                                             ToAsciiName toAscii = nullptr);

}  // namespace platform
