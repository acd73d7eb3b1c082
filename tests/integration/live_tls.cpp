// SPDX-License-Identifier: MIT
// The control's secure logins with its real socket: against the private Dovecot with TLS on
// (STLS and TLS from the first byte, certificate checks, SASL PLAIN), and against scripted
// peers for what Dovecot will not do (refusing STLS, injecting text, speaking plain text on a
// TLS port, stalling, XOAUTH2).
#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/LiveHost.h"
#include "tests/integration/TlsPeer.h"

namespace live {
namespace {

using platform::Variant;

// Timeout in milliseconds for waits that may cover a fresh mailbox's first session.
constexpr int Slow = 30000;  // the first session of a fresh mailbox builds its indexes

// Settings that Configure applies; the defaults are loopback, the alice/secret account, security 0
// and authMethod 0, while port 0 is overwritten by every caller. By the case names, authMethod 0
// is USER/PASS, 1 SASL PLAIN and 2 XOAUTH2.
struct Login {
  std::string server = "127.0.0.1";
  int port = 0;
  int security = 0;
  int authMethod = 0;
  std::string trusted;
  std::string user = "alice";
  std::string password = "secret";
};

// Sets every login property on the host and then drops the events these calls produced, so a
// following PopConnect starts from an empty event list.
void Configure(Host& host, const Login& login) {
  host.Set("User", Variant::String(login.user));
  host.Set("Password", Variant::String(login.password));
  host.Set("PopServer", Variant::String(login.server));
  host.Set("PopPort", Variant::Long(login.port));
  host.Set("Security", Variant::Integer(static_cast<std::int16_t>(login.security)));
  host.Set("AuthMethod", Variant::Integer(static_cast<std::int16_t>(login.authMethod)));
  host.Set("TrustedCertificates", Variant::String(login.trusted));
  (void)host.Take();
}

// Dovecot's log: how many lines hold `text`, and whether any does.
std::size_t CountInLog(const Dovecot& server, std::string_view text) {
  // Rereads the whole log on each call; the comparison adds 0 or 1, so a line counts once however
  // often `text` appears in it.
  std::size_t n = 0;
  for (const auto& line : ReadLines(server.dir + "/dovecot.log")) {
    n += line.find(text) != std::string::npos;
  }
  return n;
}

// The message number of a corpus entry in the mailbox, 0 if it is not listed.
int Position(const std::string& entry) {
  // ORDER lists corpus entries one per line in mailbox order, so the 1-based index is the message
  // number; for example, the third line is message 3.
  const auto order = ReadLines(std::string(MIRVO_TEST_CORPUS) + "/ORDER");
  const auto at = std::find(order.begin(), order.end(), entry);
  return at == order.end() ? 0 : static_cast<int>(at - order.begin()) + 1;
}

// Every test here needs the TLS port; `ca` is the path of the CA certificate that issued the
// server's certificate.
class DovecotTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ReadDovecot(server)) << "the Dovecot fixture did not start";
    ASSERT_NE(server.tlsPort, 0) << "the Dovecot fixture runs without TLS";
    ca = server.dir + "/tls/ca.pem";
  }
  Dovecot server;
  std::string ca;
};

TEST_F(DovecotTlsTest, SecureLoginsRetrieveMultipartMessagesByteForByte) {
  struct Case {
    const char* name;
    int security;
    int authMethod;
    const char* host;
  };
  // The four cases cross STLS and TLS from the first byte with USER/PASS and SASL PLAIN, and
  // alternate PopServer between address and name.
  const Case cases[] = {
      {"STLS, USER/PASS", 1, 0, "127.0.0.1"},
      {"TLS from the first byte, USER/PASS", 2, 0, "localhost"},
      {"STLS, SASL PLAIN", 1, 1, "localhost"},
      {"TLS from the first byte, SASL PLAIN", 2, 1, "127.0.0.1"},
  };
  const std::string corpus = MIRVO_TEST_CORPUS;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    Login login;
    login.server = c.host;
    login.port = c.security == 2 ? server.tlsPort : server.port;
    login.security = c.security;
    login.authMethod = c.authMethod;
    login.trusted = ca;
    Configure(host, login);
    host.Call("PopConnect");
    ASSERT_TRUE(host.WaitFor("PopMessage(", 1, Slow)) << ::testing::PrintToString(host.lines);
    // Comparing the whole list ensures that Connected is the only event so far and that no error
    // came with it.
    ASSERT_EQ(host.Take(), std::vector<std::string>{"PopMessage(\"Connected \", -1, -1)"});
    // Retrieves a multipart corpus message and a large generated one and checks each byte for byte
    // against its expected file.
    ExpectRetrieved(host, Position("02-multipart.eml"), corpus + "/02-multipart.expected", Slow);
    ExpectRetrieved(host, Position("big (generated)"), server.dir + "/big.expected", Slow);
    // A fatal assertion inside a helper only returns from that helper; HasFatalFailure stops the
    // loop so later cases do not run on a broken session.
    if (HasFatalFailure()) return;
    host.Call("CloseConnection");
  }
}

// Each case fails certificate validation, and the server log must show that the session ended
// before any login attempt.
TEST_F(DovecotTlsTest, UntrustedCertificateStopsTheLoginBeforeAnyCredential) {
  struct Case {
    const char* name;
    int security;
    const char* host;
    bool trustCa;
    const char* user;  // a name that appears nowhere else in the log
    const char* error;
  };
  const Case cases[] = {
      {"STLS without the CA", 1, "127.0.0.1", false, "mallory-stls",
       "Error(\"Certificate not trusted: issuer not trusted\")"},
      {"TLS without the CA", 2, "127.0.0.1", false, "mallory-implicit",
       "Error(\"Certificate not trusted: issuer not trusted\")"},
      {"another host's certificate", 2, "127.0.0.2", true, "mallory-otherhost",
       "Error(\"Certificate not trusted: host name mismatch\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes a snapshot of how many sessions the server logged with no auth attempts, so the wait
    // below counts only the session this case opens.
    const std::size_t refusedBefore = CountInLog(server, "no auth attempts");
    Host host;
    Login login;
    login.server = c.host;
    login.port = c.security == 2 ? server.tlsPort : server.port;
    login.security = c.security;
    // TLS-from-the-first-byte cases use SASL PLAIN and STLS cases use USER/PASS, so neither way of
    // sending credentials may get past a failed certificate check.
    login.authMethod = c.security == 2 ? 1 : 0;
    // The first two cases trust no CA; the other-host case trusts it, so the only failure left is
    // the name.
    login.trusted = c.trustCa ? ca : "";
    login.user = c.user;
    Configure(host, login);
    host.Call("PopConnect");
    ASSERT_TRUE(host.WaitFor("Error(", 1, Slow));
    EXPECT_EQ(host.Take(), std::vector<std::string>{c.error});
    // Dovecot logs the session once it ends: with no login attempt, and without the user.
    EXPECT_TRUE(host.RunUntil(
        [&] { return CountInLog(server, "no auth attempts") > refusedBefore; }, 5000));
    // The case's user name is unique, so finding it nowhere in the server log shows that no USER
    // line and no AUTH line reached the server.
    EXPECT_EQ(CountInLog(server, c.user), 0u) << "a credential reached the server";
  }
}

// One connection of a scripted peer, plain or TLS.
class Peer {
 public:
  // Wraps a tlspeer::Server started plain or with TLS; Ready reports whether it came up.
  explicit Peer(tlspeer::Server::Start start) : server_(start) {}
  [[nodiscard]] bool Ready() const { return server_.Ready(); }
  int Port() const { return server_.serverPort(); }

  // Pumps the host's event loop until the server hands over the next accepted connection and keeps
  // it in socket_; every other member uses socket_, so Accept must succeed first.
  bool Accept(Host& host) {
    return host.RunUntil([&] { return (socket_ = server_.Next()) != nullptr; });
  }
  // Waits until the control has sent exactly `text` since the last Expect.
  bool Expect(Host& host, const std::string& text) {
    // Reads until at least as many bytes as expected have arrived (8 s limit), then compares
    // exactly, so any extra bytes in the same read make it fail; the buffer is cleared in every
    // outcome.
    const bool ok = host.RunUntil([&] {
      received_ += socket_->readAll().toStdString();
      return received_.size() >= text.size();
    }, 8000);
    const bool same = ok && received_ == text;
    if (!same) ADD_FAILURE() << "peer got \"" << received_ << "\", expected \"" << text << "\"";
    received_.clear();
    return same;
  }
  // Flushes at once so the bytes leave before the test pumps the host's loop again.
  void Send(std::string_view text) {
    socket_->write(text.data(), static_cast<qint64>(text.size()));
    socket_->flush();
  }
  // Starts server-side TLS on the accepted connection; the tests call it after the go-ahead was
  // flushed, so the go-ahead reaches the control as plain text.
  void StartTls() { socket_->startServerEncryption(); }
  // Whatever else arrives until the control has closed the connection.
  std::string RestUntilClosed(Host& host) {
    (void)host.RunUntil([&] {
      received_ += socket_->readAll().toStdString();
      return socket_->state() == QAbstractSocket::UnconnectedState;
    }, 8000);
    return received_ + socket_->readAll().toStdString();
  }

 private:
  tlspeer::Server server_;
  QSslSocket* socket_ = nullptr;
  std::string received_;
};

// A login against a scripted peer on loopback that trusts the peer's own CA.
Login PeerLogin(int port, int security, int authMethod = 0) {
  Login login;
  login.port = port;
  login.security = security;
  login.authMethod = authMethod;
  login.trusted = tlspeer::CertPath("ca");
  return login;
}

// The peer refuses STLS, and the control must give up without sending credentials in the clear.
TEST(TlsPeer, RefusedStlsEndsTheLogin) {
  Peer peer(tlspeer::Server::Start::Plain);
  ASSERT_TRUE(peer.Ready());
  Host host;
  Configure(host, PeerLogin(peer.Port(), 1));
  host.Call("PopConnect");
  ASSERT_TRUE(peer.Accept(host));
  peer.Send("+OK ready\r\n");
  ASSERT_TRUE(peer.Expect(host, "STLS\r\n"));
  peer.Send("-ERR TLS not available\r\n");
  ASSERT_TRUE(host.WaitFor("Error("));
  // After the refusal, only QUIT may reach the peer.
  EXPECT_EQ(peer.RestUntilClosed(host), "QUIT\r\n") << "no credential in the clear";
  // The error text carries the server's refusal line with its CRLF escaped.
  EXPECT_EQ(host.Take(), std::vector<std::string>{"Error(\"-ERR TLS not available\\r\\n\")"});
}

TEST(TlsPeer, TextInjectedWithTheStlsAnswerIsNeverRead) {
  Peer peer(tlspeer::Server::Start::Plain);
  ASSERT_TRUE(peer.Ready());
  Host host;
  Configure(host, PeerLogin(peer.Port(), 1));
  host.Call("PopConnect");
  ASSERT_TRUE(peer.Accept(host));
  peer.Send("+OK ready\r\n");
  ASSERT_TRUE(peer.Expect(host, "STLS\r\n"));
  // A forged refusal in the same packet as the go-ahead: if it were read as the reply to USER,
  // the login would fail.
  peer.Send("+OK Begin TLS\r\n-ERR forged\r\n");
  // The handshake starts right after the forged line; to log in, the control must ignore the
  // plain-text bytes that came after the go-ahead and read only what comes over TLS.
  peer.StartTls();
  ASSERT_TRUE(peer.Expect(host, "USER alice\r\n"));
  peer.Send("+OK\r\n");
  ASSERT_TRUE(peer.Expect(host, "PASS secret\r\n"));
  peer.Send("+OK Logged in.\r\n");
  ASSERT_TRUE(host.WaitFor("PopMessage("));
  EXPECT_EQ(host.Take(), std::vector<std::string>{"PopMessage(\"Connected \", -1, -1)"});
}

// A plain QTcpServer greets in plain text on the port where the control expects a TLS handshake.
TEST(TlsPeer, PlainTextOnATlsPortFailsTheHandshake) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  Host host;
  Configure(host, PeerLogin(server.serverPort(), 2));
  host.Call("PopConnect");
  ASSERT_TRUE(host.RunUntil([&] { return server.hasPendingConnections(); }));
  std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
  peer->write("+OK POP3 server ready\r\n");
  ASSERT_TRUE(host.WaitFor("Error("));
  // Pumps a little longer, so a late second event would fail the size check.
  host.Pump(200);
  const auto lines = host.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Error(\"TLS failed: wrong version number\")");
  // The client's side of the handshake, and nothing of the login.
  std::string got = peer->readAll().toStdString();
  // The peer holds only handshake bytes, so neither the USER command nor the password may appear
  // in them.
  EXPECT_EQ(got.find("USER"), std::string::npos);
  EXPECT_EQ(got.find("secret"), std::string::npos);
}

// A server that resets the connection in the middle of the handshake is reported as that,
// not as a connection that timed out.
TEST(TlsPeer, ResetDuringTheHandshakeIsReportedAtOnce) {
  // Runs both modes; for STLS, the plain-text exchange before the handshake is scripted by hand.
  for (const int security : {1, 2}) {
    SCOPED_TRACE(security == 1 ? "STLS" : "TLS from the first byte");
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    Host host;
    Configure(host, PeerLogin(server.serverPort(), security));
    host.Call("PopConnect");
    ASSERT_TRUE(host.RunUntil([&] { return server.hasPendingConnections(); }));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    if (security == 1) {
      peer->write("+OK ready\r\n");
      std::string got;
      ASSERT_TRUE(host.RunUntil([&] {
        got += peer->readAll().toStdString();
        // Only an exact STLS line ends the wait; anything else keeps waiting until RunUntil times
        // out.
        return got == "STLS\r\n";
      })) << got;
      peer->write("+OK Begin TLS\r\n");
    }
    // Waits for the ClientHello, then discards it; the reset comes in the middle of the handshake.
    ASSERT_TRUE(host.RunUntil([&] { return peer->bytesAvailable() > 0; })) << "no ClientHello";
    (void)peer->readAll();
    // SO_LINGER on with a zero timeout makes abort close with a TCP reset instead of an orderly
    // close, so the control sees a reset.
    const linger hard{1, 0};
    ASSERT_EQ(setsockopt(static_cast<int>(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard,
                         sizeof hard),
              0);
    peer->abort();
    // The 15 s allowance covers a time-out too, so the test passes only if the reset is reported
    // as such.
    ASSERT_TRUE(host.WaitFor("Error(", 1, 15000));
    host.Pump(200);
    EXPECT_EQ(host.Take(),
              std::vector<std::string>{"Error(\"TLS failed: connection reset by server\")"});
    host.Call("CloseConnection");
    // The failure has already ended the attempt, so CloseConnection reports Not Connected.
    EXPECT_EQ(host.Take(), std::vector<std::string>{"Error(\"Not Connected\")"});
  }
}

TEST(TlsPeer, StalledHandshakeEndsAtTheConnectTimeOut) {
  QTcpServer server;  // accepts, then never answers the handshake
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  Host host;
  Configure(host, PeerLogin(server.serverPort(), 2));
  host.Call("PopConnect");
  // The handshake never completes, so the expected error is the connect time-out, which must come
  // within the 15 s wait.
  ASSERT_TRUE(host.WaitFor("Error(", 1, 15000));
  host.Pump(200);
  EXPECT_EQ(host.Take(), std::vector<std::string>{"Error(\"Connection timed out\")"});
  host.Call("CloseConnection");
  EXPECT_EQ(host.Take(), std::vector<std::string>{"Error(\"Not Connected\")"});
}

TEST(TlsPeer, XOAuth2AcceptedAndRefused) {
  // The password carries the bearer token; the last check shows it appears in no event.
  const std::string token = "ya29.made-up-token";
  // base64 of "user=alice@example.org^Aauth=Bearer ya29.made-up-token^A^A"
  const std::string message =
      "AUTH XOAUTH2 "
      "dXNlcj1hbGljZUBleGFtcGxlLm9yZwFhdXRoPUJlYXJlciB5YTI5Lm1hZGUtdXAtdG9rZW4BAQ==\r\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> exchange;  // server line, then what the
                                                                // control must answer
    std::vector<std::string> events;
  };
  // Accepted: one +OK and no answer. Refused: the server sends a "+ " continuation with a payload,
  // the control must answer with an empty line, and after the -ERR it must send QUIT.
  const Case cases[] = {
      {"accepted", {{"+OK Welcome.\r\n", ""}}, {"PopMessage(\"Connected \", -1, -1)"}},
      {"refused",
       {{"+ eyJzdGF0dXMiOiI0MDAiLCJzY2hlbWVzIjoiQmVhcmVyIn0=\r\n", "\r\n"},
        {"-ERR [AUTH] Invalid credentials\r\n", "QUIT\r\n"}},
       {"Error(\"-ERR [AUTH] Invalid credentials\\r\\n\")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(tlspeer::Server::Start::Tls);
    ASSERT_TRUE(peer.Ready());
    Host host;
    Login login = PeerLogin(peer.Port(), 2, 2);
    login.user = "alice@example.org";
    login.password = token;
    login.server = "localhost";
    Configure(host, login);
    host.Call("PopConnect");
    ASSERT_TRUE(peer.Accept(host));
    peer.Send("+OK provider ready\r\n");
    // The first line the control sends after the greeting is the whole AUTH command with the
    // initial response inline.
    ASSERT_TRUE(peer.Expect(host, message));
    for (const auto& [line, answer] : c.exchange) {
      peer.Send(line);
      if (!answer.empty()) {
        ASSERT_TRUE(peer.Expect(host, answer));
      }
    }
    // Waits for the event's name up to and including the opening parenthesis, for example
    // "PopMessage(" or "Error(".
    ASSERT_TRUE(host.WaitFor(c.events[0].substr(0, c.events[0].find('(') + 1)));
    host.Pump(100);
    const auto lines = host.Take();
    EXPECT_EQ(lines, c.events);
    // No recorded event may contain the token.
    for (const auto& l : lines) EXPECT_EQ(l.find(token), std::string::npos) << "token shown";
  }
}

}  // namespace
}  // namespace live
