// The Qt socket component's TLS against scripted loopback peers: implicit TLS, TLS started on
// an open connection, certificate checks, failed handshakes, and the trust file.
#include <QCoreApplication>
#include <QDir>
#include <QTcpServer>
#include <QtCore/qtestsupport_core.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/QtComponents.h"
#include "tests/integration/TlsPeer.h"

namespace {

using platform::SocketStatus;
using platform::TlsFailure;
using platform::TrustStatus;
using tlspeer::CertPath;
using tlspeer::Server;

constexpr int kWaitMs = 8000;

void EnsureApp() {
  static int argc = 1;
  static char name[] = "tls_socket_tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

template <typename Predicate>
[[nodiscard]] bool WaitFor(Predicate predicate) {
  return QTest::qWaitFor(predicate, kWaitMs);
}

struct Recorder final : platform::ISocketEvents {
  std::vector<std::string> log;  // the notifications in order
  std::function<void()> onData;
  void SocketConnected() override { log.push_back("connected"); }
  void SocketDataArrival(std::int32_t) override {
    log.push_back("data");
    if (onData) onData();
  }
  void SocketClosed() override { log.push_back("closed"); }
  void SocketEncrypted() override { log.push_back("encrypted"); }
  void SocketTlsFailed(TlsFailure failure, std::string_view reason) override {
    log.push_back(std::string(failure == TlsFailure::Certificate ? "certificate: " : "tls: ") +
                  std::string(reason));
  }
  void SocketProxyFailed(std::string_view reason) override {
    log.push_back("proxy: " + std::string(reason));
  }
  [[nodiscard]] bool Saw(std::string_view prefix) const {
    for (const auto& l : log) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

class TlsSocketTest : public ::testing::Test {
 protected:
  TlsSocketTest() { EnsureApp(); }
  ~TlsSocketTest() override { QTest::qWait(50); }

  std::unique_ptr<platform::ISocket> Client(const std::string& host, quint16 port,
                                            const std::string& trust) {
    auto socket = factory_.CreateSocket();
    socket->SetEvents(&events);
    socket->SetRemoteHost(host);
    socket->SetRemotePort(port);
    EXPECT_EQ(socket->SetTrustedCertificates(trust), TrustStatus::Ok);
    return socket;
  }

  static std::string Read(platform::ISocket& socket) {
    std::string out;
    socket.GetData(out);
    return out;
  }

  Recorder events;

 private:
  platform::QtComponentFactory factory_;
};

TEST_F(TlsSocketTest, ImplicitTlsCarriesDataBothWays) {
  Server server(Server::Start::Tls);
  ASSERT_TRUE(server.Ready());
  auto client = Client("127.0.0.1", server.serverPort(), CertPath("ca"));
  ASSERT_EQ(client->ConnectEncrypted(), SocketStatus::Ok);
  // Nothing counts as connected, and nothing can be sent, before the handshake is done.
  EXPECT_EQ(client->SendData("too early\r\n"), SocketStatus::NotConnected);
  ASSERT_TRUE(WaitFor([&] { return events.Saw("connected"); })) << events.log.size();
  QSslSocket* peer = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (peer = server.Next()) != nullptr; }));
  ASSERT_TRUE(WaitFor([&] { return peer->isEncrypted(); }));

  peer->write("+OK ready\r\n");
  ASSERT_TRUE(WaitFor([&] { return events.Saw("data"); }));
  EXPECT_EQ(Read(*client), "+OK ready\r\n");
  ASSERT_EQ(client->SendData("USER alice\r\n"), SocketStatus::Ok);
  std::string got;
  ASSERT_TRUE(WaitFor([&] {
    got += peer->readAll().toStdString();
    return got == "USER alice\r\n";
  })) << got;
  EXPECT_EQ(events.log, (std::vector<std::string>{"connected", "data"}));
}

TEST_F(TlsSocketTest, CertificateRefusedBeforeAnyDataFlows) {
  struct Case {
    const char* name;
    std::string identity;  // the certificate the server shows
    std::string host;      // what the client connects to
    std::string trust;     // the client's trust file
    const char* expected;
  };
  const Case cases[] = {
      {"private CA not trusted", "server", "127.0.0.1", "", "certificate: issuer not trusted"},
      {"another host's certificate", "other", "127.0.0.1", CertPath("ca"),
       "certificate: host name mismatch"},
      {"trusting the wrong certificate", "server", "localhost", CertPath("other"),
       "certificate: issuer not trusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.log.clear();
    Server server(Server::Start::Tls, c.identity);
    ASSERT_TRUE(server.Ready());
    auto client = Client(c.host, server.serverPort(), c.trust);
    ASSERT_EQ(client->ConnectEncrypted(), SocketStatus::Ok);
    ASSERT_TRUE(WaitFor([&] { return !events.log.empty(); }));
    QTest::qWait(100);
    EXPECT_EQ(events.log, std::vector<std::string>{c.expected});
    EXPECT_EQ(client->SendData("PASS secret\r\n"), SocketStatus::NotConnected);
  }
}

TEST_F(TlsSocketTest, StartedTlsDropsWhatCameBeforeTheHandshake) {
  Server server(Server::Start::Plain);
  ASSERT_TRUE(server.Ready());
  auto client = Client("127.0.0.1", server.serverPort(), CertPath("ca"));
  EXPECT_EQ(client->StartEncryption(), SocketStatus::NotConnected);
  ASSERT_EQ(client->Connect(), SocketStatus::Ok);
  QSslSocket* peer = nullptr;
  ASSERT_TRUE(WaitFor([&] { return events.Saw("connected") && (peer = server.Next()); }));

  // The server's go-ahead and a forged reply in one packet; the client starts TLS on the first
  // notification without reading, so the forged line is still waiting.
  SocketStatus started = SocketStatus::Failed;
  bool first = true;
  events.onData = [&] {
    if (first) started = client->StartEncryption();
    first = false;
  };
  peer->write("+OK begin TLS\r\n+OK forged\r\n");
  peer->flush();
  peer->startServerEncryption();
  ASSERT_TRUE(WaitFor([&] { return events.Saw("encrypted") || events.Saw("tls"); }));
  EXPECT_EQ(started, SocketStatus::Ok);
  EXPECT_EQ(client->StartEncryption(), SocketStatus::Busy);
  EXPECT_EQ(Read(*client), "");

  ASSERT_TRUE(WaitFor([&] { return peer->isEncrypted(); }));
  peer->write("+OK from inside TLS\r\n");
  ASSERT_TRUE(WaitFor([&] { return events.log.size() >= 4; }));
  EXPECT_EQ(Read(*client), "+OK from inside TLS\r\n");
  EXPECT_EQ(events.log, (std::vector<std::string>{"connected", "data", "encrypted", "data"}));
}

TEST_F(TlsSocketTest, HandshakeFailuresAreReportedOnce) {
  struct Case {
    const char* name;
    std::function<void(QTcpSocket*)> server;  // what the peer does once the client is in
    const char* expected;                      // the start of the one notification
  };
  const Case cases[] = {
      {"plain text on a TLS port", [](QTcpSocket* s) { s->write("+OK POP3 ready\r\n"); },
       "tls: wrong version number"},
      {"server hangs up", [](QTcpSocket* s) { s->disconnectFromHost(); },
       "tls: the server closed the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.log.clear();
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    auto client = Client("127.0.0.1", server.serverPort(), CertPath("ca"));
    ASSERT_EQ(client->ConnectEncrypted(), SocketStatus::Ok);
    ASSERT_TRUE(WaitFor([&] { return server.hasPendingConnections(); }));
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    c.server(peer.get());
    ASSERT_TRUE(WaitFor([&] { return !events.log.empty(); }));
    QTest::qWait(200);
    ASSERT_EQ(events.log.size(), 1u) << events.log.back();
    EXPECT_EQ(events.log[0].rfind(c.expected, 0), 0u) << events.log[0];
    // The attempt is over: a new one may start.
    EXPECT_EQ(client->SendData("USER alice\r\n"), SocketStatus::NotConnected);
  }
}

TEST_F(TlsSocketTest, TrustFileMustHoldACertificate) {
  const std::string dir = QDir::tempPath().toStdString() + "/mirvo-trust-" +
                          std::to_string(QCoreApplication::applicationPid());
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir)));
  const std::string text = dir + "/notes.txt";
  const std::string key = tlspeer::CertDir() + "/ca.key";
  if (FILE* f = std::fopen(text.c_str(), "w")) {
    std::fputs("no certificate here\n", f);
    std::fclose(f);
  }
  struct Case {
    const char* name;
    std::string path;
    TrustStatus expected;
  };
  const Case cases[] = {
      {"none", "", TrustStatus::Ok},
      {"the private CA", CertPath("ca"), TrustStatus::Ok},
      {"missing", dir + "/absent.pem", TrustStatus::Unreadable},
      {"a folder", dir, TrustStatus::Unreadable},
      {"text", text, TrustStatus::NoCertificate},
      {"a private key", key, TrustStatus::NoCertificate},
  };
  platform::QtComponentFactory factory;
  auto socket = factory.CreateSocket();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(socket->SetTrustedCertificates(c.path), c.expected);
  }
  QDir(QString::fromStdString(dir)).removeRecursively();
}

}  // namespace
