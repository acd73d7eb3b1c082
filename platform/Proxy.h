// SPDX-License-Identifier: MIT
// The proxy a socket's connection goes through, as a host describes it.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class ProxyKind : std::uint8_t {
  None,         // straight to the server
  Socks5,       // RFC 1928, with RFC 1929 user name and password when a user is given
  HttpConnect,  // an HTTP proxy's CONNECT tunnel, with Basic credentials when asked for them
};

// The server's name travels to the proxy as given and the proxy resolves it; TLS runs end to
// end through the tunnel and checks the server's certificate against that name.
struct ProxySettings {
  ProxyKind kind = ProxyKind::None;
  std::string host;
  std::int32_t port = 0;
  std::string user;      // empty: no credentials
  std::string password;
};

}  // namespace platform
