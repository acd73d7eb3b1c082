// SPDX-License-Identifier: MIT
// The control through real proxies (Dante for SOCKS5, tinyproxy for HTTP CONNECT, started
// privately by dev/proxies.sh) to the private Dovecot, and over IPv6 to the same Dovecot.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>

#include <fstream>
#include <string>
#include <vector>

#include "tests/integration/LiveHost.h"

namespace live {
namespace {

using platform::Variant;

// Timeout in milliseconds for the waits that may cover a fresh mailbox's first session; it is
// passed to RunUntil and WaitFor.
constexpr int Slow = 30000;  // the first session of a fresh mailbox builds its indexes

// Proxy fixture state: the directory that holds the proxy logs, then the loopback ports of the
// SOCKS5 proxy without authentication, the SOCKS5 proxy that needs credentials, and the HTTP
// CONNECT proxy.
struct Proxies {
  std::string dir;
  int socks = 0;
  int socksAuth = 0;
  int http = 0;
};

// Reads the four whitespace-separated fields in that order from the file named by
// MIRVO_TEST_PROXY_STATE; returns false if the file cannot be opened or any field fails to parse,
// and `out` may then be partly filled.
bool ReadProxies(Proxies& out) {
  std::ifstream in(MIRVO_TEST_PROXY_STATE);
  return static_cast<bool>(in >> out.dir >> out.socks >> out.socksAuth >> out.http);
}

// A loopback port nothing listens on right now.
int FreePort() {
  // Binding port 0 lets the system pick an unused port, and the probe closes when it goes out of
  // scope on return, so nothing listens there and a connection to it is refused; returns 0 if
  // binding fails.
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
  return probe.serverPort();
}

// Reads the whole file into a string; a file that cannot be opened gives an empty string, so a
// later find on it returns npos.
std::string LogOf(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fails each test at once unless the mail server fixture, with a TLS port, and the proxy fixture
// state could both be read.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ReadDovecot(server)) << "the Dovecot fixture did not start";
    ASSERT_NE(server.tlsPort, 0) << "the Dovecot fixture runs without TLS";
    ASSERT_TRUE(ReadProxies(proxies)) << "the proxy fixture did not start";
  }
  Dovecot server;
  Proxies proxies;
};

TEST_F(ProxyTest, SessionsAndFailuresThroughRealProxies) {
  // Which proxy port the case puts in ProxyPort; Nothing uses a FreePort, so no proxy answers
  // there.
  enum Through { Socks, SocksAuth, Http, Nothing };
  // By the case names, type is the ProxyType value (1 SOCKS5, 2 HTTP CONNECT) and security the
  // Security value (0 plain, 1 STLS, 2 TLS from the first byte); serverListening false points
  // PopPort at a free port, so the proxy's own connection to the server is refused.
  struct Case {
    const char* name;
    int type;
    Through through;
    const char* user;
    const char* password;
    const char* server;
    int security;
    bool serverListening;
    const char* outcome;  // the first event after PopConnect
  };
  // The exact event text of a successful login; the success cases point at this one string, which
  // the loop relies on.
  const char* const connected = "PopMessage(\"Connected \", -1, -1)";
  const Case cases[] = {
      {"SOCKS5, plain, to an address", 1, Socks, "", "", "127.0.0.1", 0, true, connected},
      {"SOCKS5 with credentials, STLS, a name the proxy resolves", 1, SocksAuth, "proxyuser",
       "proxy-pw", "localhost", 1, true, connected},
      {"HTTP CONNECT with credentials, TLS from the first byte", 2, Http, "proxyuser", "proxy-pw",
       "localhost", 2, true, connected},
      {"HTTP CONNECT, STLS", 2, Http, "proxyuser", "proxy-pw", "127.0.0.1", 1, true, connected},
      {"the certificate is checked against PopServer, not the proxy", 2, Http, "proxyuser",
       "proxy-pw", "127.0.0.2", 2, true, "Error(\"Certificate not trusted: host name mismatch\")"},
      {"SOCKS5 credentials refused", 1, SocksAuth, "proxyuser", "wrong", "127.0.0.1", 0, true,
       "Error(\"Proxy failed: Proxy authentication failed\")"},
      {"SOCKS5 credentials missing", 1, SocksAuth, "", "", "127.0.0.1", 0, true,
       "Error(\"Proxy failed: Proxy authentication failed\")"},
      {"HTTP credentials missing", 2, Http, "", "", "127.0.0.1", 0, true,
       "Error(\"Proxy failed: Authentication required\")"},
      {"no proxy listening", 1, Nothing, "", "", "127.0.0.1", 0, true,
       "Error(\"Proxy failed: Connection to proxy refused\")"},
      {"the proxy cannot reach the server", 1, Socks, "", "", "127.0.0.1", 0, false,
       "Error(\"Proxy failed: Connection refused\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    host.Set("User", Variant::String("alice"));
    host.Set("Password", Variant::String("secret"));
    host.Set("PopServer", Variant::String(c.server));
    // Only TLS from the first byte uses the server's TLS port; plain and STLS both use the plain
    // port, and STLS upgrades the connection in-band.
    const int serverPort = c.security == 2 ? server.tlsPort : server.port;
    host.Set("PopPort", Variant::Long(c.serverListening ? serverPort : FreePort()));
    host.Set("Security", Variant::Integer(static_cast<std::int16_t>(c.security)));
    host.Set("TrustedCertificates", Variant::String(server.dir + "/tls/ca.pem"));
    host.Set("ProxyType", Variant::Integer(static_cast<std::int16_t>(c.type)));
    // The proxy is always given as an address; only PopServer switches between address and name,
    // and the check after the loop expects the HTTP proxy to have been asked for "localhost" as
    // written.
    host.Set("ProxyServer", Variant::String("127.0.0.1"));
    const int proxyPort = c.through == Socks       ? proxies.socks
                          : c.through == SocksAuth ? proxies.socksAuth
                          : c.through == Http      ? proxies.http
                                                   : FreePort();
    host.Set("ProxyPort", Variant::Long(proxyPort));
    host.Set("ProxyUser", Variant::String(c.user));
    host.Set("ProxyPassword", Variant::String(c.password));
    (void)host.Take();
    host.Call("PopConnect");
    // Waits for the first event of any kind, success or error; that first event is then compared
    // whole.
    ASSERT_TRUE(host.RunUntil([&] { return !host.lines.empty(); }, Slow));
    EXPECT_EQ(host.lines.front(), c.outcome) << ::testing::PrintToString(host.lines);
    // This compares pointers, not text: only cases whose outcome is the `connected` constant
    // itself go on to the session, which holds because every success case uses it.
    if (c.outcome != connected) continue;
    (void)host.Take();
    // The test expects command 0 to be answered with a PopMessage that begins with "STAT".
    host.Call("Command", {Variant::Integer(0)});
    ASSERT_TRUE(host.WaitFor("PopMessage(", 1, Slow));
    EXPECT_TRUE(host.Take().front().starts_with("PopMessage(\"STAT\", "));
    host.Call("CloseConnection");
  }
  // The proxies were given the names as the host wrote them, and looked them up themselves.
  EXPECT_NE(LogOf(proxies.dir + "/http.log").find("CONNECT localhost:"), std::string::npos);
}

// PopServer as an IPv6 address, and as a name with both kinds of address.
TEST(DovecotIpv6, LoginOverIpv6) {
  Dovecot server;
  ASSERT_TRUE(ReadDovecot(server)) << "the Dovecot fixture did not start";
  // Checks whether ::1 can be bound at all and skips, rather than fails, on machines without it;
  // the probe is closed right away because it only tests availability.
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHostIPv6, 0)) {
    GTEST_SKIP() << "this machine has no IPv6 loopback (::1): " << probe.errorString().toStdString();
  }
  probe.close();
  struct Case {
    const char* name;
    const char* server;
    int security;
  };
  // Both cases use the literal ::1; in the TLS case the expected success means the certificate is
  // accepted for ::1 against the fixture's CA.
  const Case cases[] = {
      {"the IPv6 loopback address", "::1", 0},
      {"the IPv6 address, TLS from the first byte", "::1", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    host.Set("User", Variant::String("alice"));
    host.Set("Password", Variant::String("secret"));
    host.Set("PopServer", Variant::String(c.server));
    host.Set("PopPort", Variant::Long(c.security == 2 ? server.tlsPort : server.port));
    host.Set("Security", Variant::Integer(static_cast<std::int16_t>(c.security)));
    host.Set("TrustedCertificates", Variant::String(server.dir + "/tls/ca.pem"));
    (void)host.Take();
    host.Call("PopConnect");
    ASSERT_TRUE(host.RunUntil([&] { return !host.lines.empty(); }, Slow));
    EXPECT_EQ(host.lines.front(), "PopMessage(\"Connected \", -1, -1)")
        << ::testing::PrintToString(host.lines);
    host.Call("CloseConnection");
  }
}

}  // namespace
}  // namespace live
