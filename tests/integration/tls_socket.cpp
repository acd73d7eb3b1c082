// SPDX-License-Identifier: MIT
// The Qt socket component's TLS against scripted loopback peers: implicit TLS, TLS started on
// an open connection, certificate checks, failed handshakes, and the trust file.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QThread>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtCore/qtestsupport_core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "platform/QtComponents.h"
#include "platform/HostName.h"
#include "platform/QtHostName.h"
#include "tests/integration/TlsPeer.h"

namespace {

using platform::SocketStatus;
using platform::TlsFailure;
using platform::TrustStatus;
using tlspeer::CertPath;
using tlspeer::Server;

// Upper bound in milliseconds for every WaitFor poll and for waiting on openssl s_server to start;
// a condition still unmet after 8000 ms counts as a failure instead of hanging the run.
constexpr int kWaitMs = 8000;

// Creates one QCoreApplication for the whole test binary on the first call; later calls find the
// existing instance and do nothing. argc and argv are static because QCoreApplication keeps
// referring to them for as long as it lives, so locals would dangle.
void EnsureApp() {
  static int argc = 1;
  static char name[] = "tls_socket_tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Runs the Qt event loop while polling the predicate, so socket notifications are delivered during
// the wait; returns false once kWaitMs passes without the predicate holding.
template <typename Predicate>
[[nodiscard]] bool WaitFor(Predicate predicate) {
  return QTest::qWaitFor(predicate, kWaitMs);
}

// Turns each socket notification into a short string so tests can compare the exact order and
// number of events. onData, when set, runs inside the data notification, letting a test read or
// start TLS at that precise moment.
struct Recorder final : platform::ISocketEvents {
  std::vector<std::string> log;  // the notifications in order
  std::function<void()> onData;
  void SocketConnected() override { log.push_back("connected"); }
  // The byte count is not kept; tests take the data themselves through GetData.
  void SocketDataArrival(std::int32_t) override {
    log.push_back("data");
    if (onData) onData();
  }
  void SocketClosed() override { log.push_back("closed"); }
  void SocketConnectFailed(platform::ConnectFailure, std::string_view reason) override {
    log.push_back("connect failed: " + std::string(reason));
  }
  void SocketEncrypted() override { log.push_back("encrypted"); }
  void SocketTlsFailed(TlsFailure failure, std::string_view reason) override {
    // Certificate refusals and other TLS failures get different prefixes, so a test can tell them
    // apart with Saw("certificate") or Saw("tls").
    log.push_back(std::string(failure == TlsFailure::Certificate ? "certificate: " : "tls: ") +
                  std::string(reason));
  }
  void SocketProxyFailed(std::string_view reason) override {
    log.push_back("proxy: " + std::string(reason));
  }
  // A prefix match: rfind starting at position 0 can only find the prefix at index 0. For example,
  // Saw("tls") matches "tls: wrong version number" but not "certificate: host name mismatch".
  [[nodiscard]] bool Saw(std::string_view prefix) const {
    for (const auto& l : log) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

// Certificates made for a test with openssl, in a folder of their own that goes with it.
class Certificates {
 public:
  struct Order {
    std::string subject;     // e.g. "/CN=localhost"
    std::string extensions;  // the certificate's extensions, a line each, in openssl's syntax
    // Any other value must name a certificate made earlier in the same folder, whose .pem and .key
    // sign this one.
    std::string issuer = "ca";  // "ca" (the run's CA), "self", or a certificate made before
    // Any value other than "ec" goes straight to -newkey, so "rsa:1024" yields a 1024-bit RSA key.
    std::string key = "ec";     // "ec" (P-256) or "rsa:BITS"
    std::string digest = "sha256";
  };

  // QTemporaryDir creates its folder when constructed; a failure is reported but does not stop the
  // test.
  Certificates() { EXPECT_TRUE(dir_.isValid()); }

  // Makes NAME.pem (the certificate, then its issuers up to the run's CA, not included) and
  // NAME.key; false, with the reason as a test failure, when openssl fails.
  bool Make(const std::string& name, const Order& order) {
    // Path prefix shared by every file made for this certificate: .ext, .cnf, .csr, .key, .pem
    // and, for chained ones, .chain.
    const std::string base = Dir() + "/" + name;
    const std::string key = order.key == "ec" ? "ec -pkeyopt ec_paramgen_curve:prime256v1" : order.key;
    // For "self" this path is computed but never used by the script.
    const std::string issuer = order.issuer == "ca" ? tlspeer::CertDir() + "/ca" : Dir() + "/" + order.issuer;
    // The extensions reach the script through the EXTENSIONS environment variable rather than
    // being spliced into its text; set -e stops at the first failing command, so the exit code
    // reports it.
    std::string script = "set -e; printf '%b' \"$EXTENSIONS\" > '" + base + ".ext'\n";
    if (order.issuer == "self") {
      // openssl req -x509 needs a config with a distinguished_name section, so a minimal
      // [req]/[dn]/[v3] header is put in front of the extensions, and -extensions v3 picks them
      // up.
      script += "printf '[req]\\ndistinguished_name=dn\\n[dn]\\n[v3]\\n' | cat - '" + base +
                ".ext' > '" + base + ".cnf'\n" + "openssl req -x509 -newkey " + key +
                " -nodes -keyout '" + base + ".key' -subj '" + order.subject + "' -days 2 -" +
                order.digest + " -config '" + base + ".cnf' -extensions v3 -out '" + base + ".pem'\n";
    } else {
      // Makes a key and request, then signs it with the issuer's key; serial_ is pre-incremented,
      // so the first certificate signed by this instance gets 1001, the next 1002.
      script += "openssl req -new -newkey " + key + " -nodes -keyout '" + base + ".key' -subj '" +
                order.subject + "' -out '" + base + ".csr'\n" +
                "openssl x509 -req -in '" + base + ".csr' -CA '" + issuer + ".pem' -CAkey '" +
                issuer + ".key' -set_serial " + std::to_string(++serial_) + " -days 2 -" +
                order.digest + " -extfile '" + base + ".ext' -out '" + base + ".pem'\n";
      // The issuers go with the certificate, as a server sends them.
      if (order.issuer != "ca") {
        // The .chain file is a copy of the issuer's .pem, which itself already carries that
        // issuer's own issuers, so nested chains accumulate; OpenSslServer looks for this file.
        script += "cat '" + issuer + ".pem' > '" + base + ".chain'\ncat '" + base + ".chain' >> '" +
                  base + ".pem'\n";
      }
    }
    QProcess openssl;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("EXTENSIONS", QString::fromStdString(order.extensions));
    openssl.setProcessEnvironment(env);
    openssl.start("bash", {"-c", QString::fromStdString(script)});
    // Success needs all three: finishing within 30 seconds, no crash, and exit code 0.
    const bool ok = openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit &&
                    openssl.exitCode() == 0;
    if (!ok) ADD_FAILURE() << name << ": " << openssl.readAllStandardError().toStdString();
    return ok;
  }

  [[nodiscard]] std::string Dir() const { return dir_.path().toStdString(); }
  [[nodiscard]] std::string Pem(const std::string& name) const { return Dir() + "/" + name + ".pem"; }
  [[nodiscard]] std::string Key(const std::string& name) const { return Dir() + "/" + name + ".key"; }
  // Returns only the first certificate in the .pem, the one made for NAME; an unreadable or empty
  // file gives a null certificate, which tests check with isNull.
  [[nodiscard]] QSslCertificate Load(const std::string& name) const {
    const QList<QSslCertificate> chain = QSslCertificate::fromData(tlspeer::ReadFile(Pem(name)));
    return chain.isEmpty() ? QSslCertificate() : chain.first();
  }

 private:
  QTemporaryDir dir_;
  // Counter for -set_serial.
  int serial_ = 1000;
};

// `openssl s_server` on loopback showing a certificate made by Certificates, with its issuers.
// Unlike Qt's server it shows weak keys and SHA-1 signatures: refusing them is the client's job.
class OpenSslServer {
 public:
  OpenSslServer(const Certificates& made, const std::string& name) {
    // Port 0 lets the OS choose a free port, read back from the output below; SECLEVEL=0 lets
    // OpenSSL load and present weak keys and SHA-1 signatures.
    QStringList arguments = {"s_server", "-accept", "127.0.0.1:0",
                             "-cert", QString::fromStdString(made.Pem(name)),
                             "-key", QString::fromStdString(made.Key(name)),
                             "-cipher", "DEFAULT:@SECLEVEL=0"};
    // The chain file exists only for certificates issued by another certificate made in
    // Certificates, not by the run's CA or self-signed.
    const std::string chain = made.Dir() + "/" + name + ".chain";
    if (QFile::exists(QString::fromStdString(chain))) {
      arguments << "-cert_chain" << QString::fromStdString(chain);
    }
    // Merged so the ACCEPT line and any error text come through one stream.
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start("openssl", arguments);
    std::string output;
    (void)QTest::qWaitFor([&] {
      output += process_.readAll().toStdString();
      const std::size_t at = output.find("ACCEPT 127.0.0.1:");
      if (at == std::string::npos || output.find('\n', at) == std::string::npos) return false;
      port_ = static_cast<quint16>(std::stoi(output.substr(at + 17)));
      return true;
    }, kWaitMs);
    // port_ stays 0 on timeout; callers assert it is non-zero.
    if (port_ == 0) ADD_FAILURE() << "openssl s_server did not start: " << output;
  }
  // Killed and then awaited so the process has ended before the next case starts another server.
  ~OpenSslServer() {
    process_.kill();
    (void)process_.waitForFinished(5000);
  }
  [[nodiscard]] quint16 Port() const { return port_; }

 private:
  QProcess process_;
  quint16 port_ = 0;
};

// Ends the connection with a reset rather than a close.
void ResetConnection(QTcpSocket* peer) {
  // SO_LINGER on with a zero timeout makes closing the descriptor send a reset and discard unsent
  // data instead of the normal orderly close. If setsockopt fails, ASSERT_EQ returns from the
  // function before abort.
  const linger hard{1, 0};
  ASSERT_EQ(setsockopt(static_cast<int>(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard,
                       sizeof hard),
            0);
  peer->abort();
}

class TlsSocketTest : public ::testing::Test {
 protected:
  // Makes sure the application object exists before any test body uses sockets or the event loop.
  TlsSocketTest() { EnsureApp(); }
  // Runs the event loop for 50 ms so events still queued from this test's sockets are handled
  // before the next test begins.
  ~TlsSocketTest() override { QTest::qWait(50); }

  // Returns a socket reporting into events; an empty trust path is accepted (see
  // TrustFileMustHoldACertificate), and any other status is a non-fatal failure.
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

  // Shared by every case of a test, so tests that loop over cases clear its log at the start of
  // each.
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
  // On timeout, the number of events logged so far is printed.
  ASSERT_TRUE(WaitFor([&] { return events.Saw("connected"); })) << events.log.size();
  QSslSocket* peer = nullptr;
  // Next returns null until the server has accepted a connection, so it is polled.
  ASSERT_TRUE(WaitFor([&] { return (peer = server.Next()) != nullptr; }));
  // The server's side may finish its handshake after the client reports connected; waiting keeps
  // the write below from going out before the peer is encrypted.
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
  // Implicit TLS reports only "connected" once the handshake is done, with no separate "encrypted"
  // event.
  EXPECT_EQ(events.log, (std::vector<std::string>{"connected", "data"}));
}

// Large replies come through the client's bounded buffer whole and in order, however slowly
// the owner takes them, in either direction of a TLS session (from the first byte or started
// on the connection); the server's end is announced once, after everything before it.
TEST_F(TlsSocketTest, LargeRepliesArriveWholeAndInOrderBeforeTheEnd) {
  struct Case {
    const char* name;
    bool started;     // STLS-like: TLS started on an open connection
    bool takeLater;   // the owner reads from the event loop, after the notification
  };
  const Case cases[] = {
      {"from the first byte, read at once", false, false},
      {"from the first byte, read late", false, true},
      {"started on the connection, read late", true, true},
  };
  std::string sent;
  for (int line = 0; sent.size() < (std::size_t{5} << 20); ++line) {
    sent += "line " + std::to_string(line) + " " + std::string(static_cast<std::size_t>(line % 97), 'x') + "\r\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.log.clear();
    Server server(c.started ? Server::Start::Plain : Server::Start::Tls);
    ASSERT_TRUE(server.Ready());
    auto client = Client("127.0.0.1", server.serverPort(), CertPath("ca"));
    std::string got;
    // Context object for the deferred reads: when it is destroyed at the end of the case, pending
    // timers are dropped instead of touching a client and string that are gone.
    QObject later;  // ends the late reads with the case
    // Returning GetData's void result just ends the lambda; the late variant reads 1 ms later from
    // the event loop, so unread data piles up between notifications.
    events.onData = [&] {
      if (!c.takeLater) return client->GetData(got);
      QTimer::singleShot(1, &later, [&] { client->GetData(got); });
    };
    QSslSocket* peer = nullptr;
    if (c.started) {
      ASSERT_EQ(client->Connect(), SocketStatus::Ok);
      // peer is assigned inside the predicate; the && only asks for a connection once "connected"
      // has been seen.
      ASSERT_TRUE(WaitFor([&] { return events.Saw("connected") && (peer = server.Next()); }));
      ASSERT_EQ(client->StartEncryption(), SocketStatus::Ok);
      // The client asks for TLS first, then the server starts its side; both handshakes progress
      // inside the following wait.
      peer->startServerEncryption();
      ASSERT_TRUE(WaitFor([&] { return events.Saw("encrypted"); }));
    } else {
      ASSERT_EQ(client->ConnectEncrypted(), SocketStatus::Ok);
      ASSERT_TRUE(WaitFor([&] { return events.Saw("connected") && (peer = server.Next()); }));
    }
    ASSERT_TRUE(WaitFor([&] { return peer->isEncrypted(); }));
    // The client's command and the server's reply cross.
    ASSERT_EQ(client->SendData("RETR 1\r\n"), SocketStatus::Ok);
    peer->write(sent.data(), static_cast<qint64>(sent.size()));
    std::string command;
    ASSERT_TRUE(WaitFor([&] {
      command += peer->readAll().toStdString();
      return command == "RETR 1\r\n";
    })) << command;
    // Waits until Qt's write buffer for the whole reply has been handed on before closing.
    ASSERT_TRUE(WaitFor([&] { return peer->bytesToWrite() == 0; }));
    peer->disconnectFromHost();
    ASSERT_TRUE(WaitFor([&] { return events.Saw("closed"); }));
    client->GetData(got);  // what was announced but not yet taken stays readable
    EXPECT_EQ(got.size(), sent.size());
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print 5 MiB of text.
    EXPECT_TRUE(got == sent);
    // The close is announced after the last data and exactly once.
    EXPECT_EQ(events.log.back(), "closed");
    EXPECT_EQ(std::count(events.log.begin(), events.log.end(), "closed"), 1);
    // Cleared before client and got go out of scope, since the lambda holds references to both
    // while events outlives the loop.
    events.onData = nullptr;
  }
}

// A peer that has gone away is found out by a later write. That write, or the close after it,
// must not end the host process with SIGPIPE: the end is reported as a close, once.
TEST_F(TlsSocketTest, WritesToAPeerThatHasGoneEndQuietly) {
  struct Case {
    const char* name;
    int writes;         // commands sent after the peer went, the event loop not running
    bool closeAtOnce;   // the owner closes right after them, before any notification
  };
  const Case cases[] = {
      {"the owner keeps writing, then learns of the close", 5, false},
      {"the owner writes once, then closes", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.log.clear();
    Server server(Server::Start::Tls);
    ASSERT_TRUE(server.Ready());
    auto client = Client("127.0.0.1", server.serverPort(), CertPath("ca"));
    ASSERT_EQ(client->ConnectEncrypted(), SocketStatus::Ok);
    QSslSocket* peer = nullptr;
    ASSERT_TRUE(WaitFor([&] { return events.Saw("connected") && (peer = server.Next()); }));
    ASSERT_TRUE(WaitFor([&] { return peer->isEncrypted(); }));
    // Qt's own sockets ignore SIGPIPE for the whole process; a host need not use them.
    const auto before = std::signal(SIGPIPE, SIG_DFL);
    // Closes the peer's socket at once, without a TLS close_notify.
    peer->abort();
    // The first write after the peer's close draws a reset; the ones after it fail.
    for (int i = 0; i < c.writes; ++i) {
      // The event loop does not run here, so the client gets no notification of the close; each 30
      // ms pause gives the reset time to arrive before the next write.
      QThread::msleep(30);
      (void)client->SendData("NOOP\r\n");
    }
    QThread::msleep(30);
    // Both paths end with a send that must not succeed: after an explicit Close, or after the
    // event loop has reported the close.
    if (c.closeAtOnce) {
      client->Close();
      QTest::qWait(50);
      EXPECT_NE(client->SendData("NOOP\r\n"), SocketStatus::Ok);
    } else {
      ASSERT_TRUE(WaitFor([&] { return events.Saw("closed"); }));
      EXPECT_EQ(std::count(events.log.begin(), events.log.end(), "closed"), 1);
      EXPECT_NE(client->SendData("NOOP\r\n"), SocketStatus::Ok);
    }
    // Restores whatever handler was in place before this case.
    std::signal(SIGPIPE, before);
  }
}

TEST_F(TlsSocketTest, CertificateRefusedBeforeAnyDataFlows) {
  struct Case {
    const char* name;
    std::string identity;  // the certificate the server shows
    std::string host;      // what the client connects to
    std::string trust;     // the client's trust file
    const char* expected;
  };
  // An empty trust path leaves the private CA untrusted; trusting "other" trusts a certificate
  // that did not issue "server".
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
    // Waits for the first event, then 100 ms more so a second notification, such as a stray
    // "connected" or "data", would also show up in the log.
    ASSERT_TRUE(WaitFor([&] { return !events.log.empty(); }));
    QTest::qWait(100);
    EXPECT_EQ(events.log, std::vector<std::string>{c.expected});
    // A refused certificate leaves no usable connection, so nothing can be sent.
    EXPECT_EQ(client->SendData("PASS secret\r\n"), SocketStatus::NotConnected);
  }
}

TEST_F(TlsSocketTest, StartedTlsDropsWhatCameBeforeTheHandshake) {
  Server server(Server::Start::Plain);
  ASSERT_TRUE(server.Ready());
  auto client = Client("127.0.0.1", server.serverPort(), CertPath("ca"));
  // TLS cannot be started before the connection is open.
  EXPECT_EQ(client->StartEncryption(), SocketStatus::NotConnected);
  ASSERT_EQ(client->Connect(), SocketStatus::Ok);
  QSslSocket* peer = nullptr;
  ASSERT_TRUE(WaitFor([&] { return events.Saw("connected") && (peer = server.Next()); }));

  // The server's go-ahead and a forged reply in one packet; the client starts TLS on the first
  // notification without reading, so the forged line is still waiting.
  SocketStatus started = SocketStatus::Failed;
  // Only the first data notification starts TLS; later data arrives inside the session.
  bool first = true;
  events.onData = [&] {
    if (first) started = client->StartEncryption();
    first = false;
  };
  // Both lines are written and flushed in plain text before the server starts TLS, so they arrive
  // ahead of the handshake.
  peer->write("+OK begin TLS\r\n+OK forged\r\n");
  peer->flush();
  peer->startServerEncryption();
  // Stops waiting on either outcome, so a failed handshake does not take the whole timeout.
  ASSERT_TRUE(WaitFor([&] { return events.Saw("encrypted") || events.Saw("tls"); }));
  EXPECT_EQ(started, SocketStatus::Ok);
  // Once TLS has been started, asking again returns Busy.
  EXPECT_EQ(client->StartEncryption(), SocketStatus::Busy);
  // The forged line was announced by the first "data" notification but dropped when TLS started,
  // so nothing from before the handshake can be read.
  EXPECT_EQ(Read(*client), "");

  ASSERT_TRUE(WaitFor([&] { return peer->isEncrypted(); }));
  peer->write("+OK from inside TLS\r\n");
  // Four events: connected, the plain-text data, encrypted, and the data from inside TLS.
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
      {"server hangs up after the ClientHello",
       [](QTcpSocket* s) {
         // Read first: closing with unread bytes makes the kernel reset the connection.
         ASSERT_TRUE(WaitFor([&] { return s->bytesAvailable() > 0; })) << "no ClientHello";
         (void)s->readAll();
         s->disconnectFromHost();
       },
       "tls: the server closed the connection"},
      {"server resets after the ClientHello",
       [](QTcpSocket* s) {
         ASSERT_TRUE(WaitFor([&] { return s->bytesAvailable() > 0; })) << "no ClientHello";
         (void)s->readAll();
         ResetConnection(s);
       },
       "tls: connection reset by server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.log.clear();
    // A plain QTcpServer, so the peer never speaks TLS and each case scripts its failure by hand.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    auto client = Client("127.0.0.1", server.serverPort(), CertPath("ca"));
    ASSERT_EQ(client->ConnectEncrypted(), SocketStatus::Ok);
    ASSERT_TRUE(WaitFor([&] { return server.hasPendingConnections(); }));
    // Owns the accepted socket, which is deleted at the end of the case.
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    c.server(peer.get());
    ASSERT_TRUE(WaitFor([&] { return !events.log.empty(); }));
    // 200 ms more lets any second notification for the same failure arrive, which the size check
    // below would catch.
    QTest::qWait(200);
    ASSERT_EQ(events.log.size(), 1u) << events.log.back();
    // Only the start is compared; the reason may carry more text after it.
    EXPECT_EQ(events.log[0].rfind(c.expected, 0), 0u) << events.log[0];
    // The attempt is over: a new one may start.
    EXPECT_EQ(client->SendData("USER alice\r\n"), SocketStatus::NotConnected);
  }
}

// The host name rules, on certificates made for the purpose.
TEST(TlsHostName, MatchedAsRfc6125Says) {
  Certificates made;
  struct Made {
    const char* name;
    Certificates::Order order;
  };
  // Every certificate is issued by the run's CA; the second field is the extensions text, one per
  // line.
  const Made certificates[] = {
      {"san-dns", {"/CN=other.example", "subjectAltName=DNS:mail.example.org\n"}},
      {"cn-only", {"/CN=mail.example.org", ""}},
      {"cn-beside-san", {"/CN=localhost", "subjectAltName=DNS:mail.example.org\n"}},
      {"cn-beside-email", {"/CN=mail.example.org", "subjectAltName=email:postmaster@example.org\n"}},
      {"cn-address", {"/CN=127.0.0.1", ""}},
      {"san-ip", {"/CN=127.0.0.1", "subjectAltName=IP:127.0.0.1,IP:::1\n"}},
      {"san-dns-address", {"/CN=127.0.0.1", "subjectAltName=DNS:127.0.0.1\n"}},
      {"wildcard", {"/CN=x", "subjectAltName=DNS:*.example.org\n"}},
      {"partial-wildcard", {"/CN=x", "subjectAltName=DNS:f*.example.org\n"}},
      {"wildcard-tld", {"/CN=x", "subjectAltName=DNS:*.org\n"}},
      {"inner-wildcard", {"/CN=x", "subjectAltName=DNS:mail.*.org\n"}},
      {"upper-case", {"/CN=x", "subjectAltName=DNS:Mail.Example.ORG\n"}},
      {"final-dot", {"/CN=x", "subjectAltName=DNS:mail.example.org.\n"}},
  };
  // ASSERT so that no case runs against a certificate that failed to be made.
  for (const Made& m : certificates) ASSERT_TRUE(made.Make(m.name, m.order));
  struct Case {
    const char* name;
    const char* certificate;
    const char* host;
    bool matches;
  };
  const Case cases[] = {
      {"alternative DNS name", "san-dns", "mail.example.org", true},
      {"another name than the alternative one", "san-dns", "other.example", false},
      {"a name ending like it", "san-dns", "evilmail.example.org", false},
      {"its parent domain", "san-dns", "example.org", false},
      {"common name when there are no alternative names", "cn-only", "mail.example.org", true},
      {"common name never beside alternative names", "cn-beside-san", "localhost", false},
      {"the alternative name beside a common name", "cn-beside-san", "mail.example.org", true},
      {"common name beside an e-mail address only", "cn-beside-email", "mail.example.org", true},
      {"address against an IP address entry", "san-ip", "127.0.0.1", true},
      {"IPv6 address against an IP address entry", "san-ip", "::1", true},
      {"IPv6 address written out", "san-ip", "0:0:0:0:0:0:0:1", true},
      {"another address", "san-ip", "127.0.0.2", false},
      {"a name against IP address entries", "san-ip", "localhost", false},
      {"address against a DNS name of the same text", "san-dns-address", "127.0.0.1", false},
      {"address against a common name", "cn-address", "127.0.0.1", false},
      {"wildcard for one label", "wildcard", "a.example.org", true},
      {"wildcard not for two labels", "wildcard", "a.b.example.org", false},
      {"wildcard not for the bare domain", "wildcard", "example.org", false},
      {"wildcard not for an address", "wildcard", "127.0.0.1", false},
      {"partial wildcard refused", "partial-wildcard", "foo.example.org", false},
      {"partial wildcard refused, short label", "partial-wildcard", "f.example.org", false},
      {"wildcard over a top-level domain refused", "wildcard-tld", "example.org", false},
      {"wildcard not left-most refused", "inner-wildcard", "mail.example.org", false},
      {"upper case in the certificate", "upper-case", "mail.example.org", true},
      {"upper case in the host", "san-dns", "MAIL.Example.Org", true},
      {"wildcard, upper case in the host", "wildcard", "A.EXAMPLE.ORG", true},
      {"final dot in the host", "san-dns", "mail.example.org.", true},
      {"final dot in the certificate", "final-dot", "mail.example.org", true},
      {"final dot, wildcard", "wildcard", "a.example.org.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QSslCertificate certificate = made.Load(c.certificate);
    ASSERT_FALSE(certificate.isNull());
    // certificateMatchesHost is called directly on the loaded certificate, with no handshake.
    EXPECT_EQ(platform::certificateMatchesHost(certificate, c.host), c.matches);
  }
}

// The host-name rules tell addresses from names by the shared parser; it must take for an
// address what Qt's sockets take for one, and read it the same.
TEST(TlsHostName, AddressesReadAsQtReadsThem) {
  const char* const texts[] = {
      "127.0.0.1", "127.1", "10.1.258", "2130706433", "0x7f.0.0.1", "0177.0.0.01", " 127.0.0.1 ",
      "127.0.0.256", "1.2.3.4.5", "127..0.1", "127.0.0.1.", "08.0.0.1", "0x", "localhost",
      "1.2.3.com", "::1", "0:0:0:0:0:0:0:1", "::1%lo", "FE80::A", "1::", "::ffff:1.2.3.4", "::",
      "1::2::3", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "12345::1", "1:2:3:4:5:6:7:",
      ":1:2:3:4:5:6:7", "::1.2.3.4:1", "::1%", "", "mail.example.org", "[::1]",
      "::ffff:127.1", "::ffff:01.2.3.4", "::1%eth0%x",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    QHostAddress qt;
    std::string expected;
    // When Qt does not accept the text as an address, expected stays empty, so AddressBytes must
    // return an empty string for it too.
    if (qt.setAddress(QString::fromLatin1(text))) {
      if (qt.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 ip4 = qt.toIPv4Address();
        for (const int shift : {24, 16, 8, 0}) expected += static_cast<char>((ip4 >> shift) & 0xff);
      } else {
        const Q_IPV6ADDR ip6 = qt.toIPv6Address();
        // IPv6 becomes the 16 bytes of Q_IPV6ADDR, in network order.
        expected.assign(reinterpret_cast<const char*>(ip6.c), sizeof ip6.c);
      }
    }
    EXPECT_EQ(platform::AddressBytes(text), expected);
  }
}

// The same rules in real handshakes, for the names that reach loopback.
TEST_F(TlsSocketTest, HostNameCheckedOnTheAlternativeNamesAlone) {
  Certificates made;
  struct Case {
    const char* name;
    Certificates::Order order;
    const char* host;
    const char* expected;
  };
  const Case cases[] = {
      {"common name beside another alternative name",
       {"/CN=localhost", "subjectAltName=DNS:mail.example.org\n"}, "localhost",
       "certificate: host name mismatch"},
      {"address written as a DNS name", {"/CN=x", "subjectAltName=DNS:127.0.0.1\n"}, "127.0.0.1",
       "certificate: host name mismatch"},
      {"address in the common name", {"/CN=127.0.0.1", ""}, "127.0.0.1",
       "certificate: host name mismatch"},
      {"address in an IP address entry", {"/CN=x", "subjectAltName=IP:127.0.0.1\n"}, "127.0.0.1",
       "connected"},
      {"common name alone", {"/CN=localhost", ""}, "localhost", "connected"},
      {"name in another case", {"/CN=x", "subjectAltName=DNS:LocalHost\n"}, "LOCALHOST",
       "connected"},
      // Qt's own check refuses this one; the refusal is set aside.
      {"final dot in the certificate", {"/CN=x", "subjectAltName=DNS:localhost.\n"}, "localhost",
       "connected"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names host1, host2, ... keep each case's files apart inside the one shared folder.
    const std::string name = "host" + std::to_string(++n);
    ASSERT_TRUE(made.Make(name, c.order));
    events.log.clear();
    Server server(Server::Start::Tls, made.Pem(name), made.Key(name));
    ASSERT_TRUE(server.Ready());
    auto client = Client(c.host, server.serverPort(), CertPath("ca"));
    ASSERT_EQ(client->ConnectEncrypted(), SocketStatus::Ok);
    ASSERT_TRUE(WaitFor([&] { return !events.log.empty(); }));
    QTest::qWait(100);
    EXPECT_EQ(events.log, std::vector<std::string>{c.expected});
    // Only refused cases check that nothing can be sent.
    if (events.log != std::vector<std::string>{"connected"}) {
      EXPECT_EQ(client->SendData("PASS secret\r\n"), SocketStatus::NotConnected);
    }
  }
}

// Every refusal says why in a few words, also where Qt itself has no name for the problem. A
// chain may have more than one thing wrong; the one each case is about must be named.
TEST_F(TlsSocketTest, RefusedCertificatesSayWhy) {
  Certificates made;
  // Extensions for the server certificate: the localhost name and no CA rights, so its host name
  // check succeeds and the refusal comes from the fault each case adds.
  const std::string server = "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n";
  // Issued by the run's CA but without CA:TRUE, so certificates it signs do not chain.
  ASSERT_TRUE(made.Make("not-ca", {"/CN=Not a CA", "basicConstraints=CA:FALSE\n"}));
  // A CA whose key usage allows only digitalSignature, so it may not sign certificates.
  ASSERT_TRUE(made.Make("cannot-sign", {"/CN=Signs nothing",
                                        "basicConstraints=critical,CA:TRUE\n"
                                        "keyUsage=critical,digitalSignature\n"}));
  struct Case {
    const char* name;
    Certificates::Order order;
    const char* reason;
  };
  // Order fields here are positional: subject, extensions, issuer, key, digest.
  const Case cases[] = {
      {"RSA key of 1024 bits", {"/CN=localhost", server, "ca", "rsa:1024"}, "key too small"},
      {"signed with SHA-1", {"/CN=localhost", server, "ca", "ec", "sha1"},
       "weak signature algorithm"},
      {"issued by a certificate that is no CA", {"/CN=localhost", server, "not-ca"}, "not a CA"},
      {"issued by a CA that may not sign certificates", {"/CN=localhost", server, "cannot-sign"},
       "wrong key usage"},
      {"for clients only", {"/CN=localhost", server + "extendedKeyUsage=clientAuth\n"},
       "wrong key usage"},
      {"self-signed", {"/CN=localhost", server, "self"}, "self-signed certificate"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "refused" + std::to_string(++n);
    ASSERT_TRUE(made.Make(name, c.order));
    events.log.clear();
    // openssl s_server rather than Qt's server, because it will present weak keys and SHA-1
    // signatures.
    OpenSslServer peer(made, name);
    ASSERT_NE(peer.Port(), 0);
    auto client = Client("localhost", peer.Port(), CertPath("ca"));
    ASSERT_EQ(client->ConnectEncrypted(), SocketStatus::Ok);
    ASSERT_TRUE(WaitFor([&] { return !events.log.empty(); }));
    QTest::qWait(100);
    ASSERT_EQ(events.log.size(), 1u);
    const std::string prefix = "certificate: ";
    ASSERT_EQ(events.log[0].rfind(prefix, 0), 0u) << events.log[0];
    std::vector<std::string> reasons;
    // Splits the text after "certificate: " on ", ". For "certificate: not a CA, wrong key usage"
    // this gives {"not a CA", "wrong key usage"}; when no separator is left, end becomes the
    // text's size and at then passes it, ending the loop.
    for (std::size_t at = prefix.size(); at <= events.log[0].size();) {
      const std::size_t end = std::min(events.log[0].find(", ", at), events.log[0].size());
      reasons.push_back(events.log[0].substr(at, end - at));
      at = end + 2;
    }
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), c.reason), reasons.end()) << events.log[0];
    // Each reason must be specific, not one of the generic fallbacks.
    for (const std::string& reason : reasons) {
      EXPECT_NE(reason, "Unknown error");
      EXPECT_NE(reason, "refused by the TLS library");
    }
  }
}

TEST_F(TlsSocketTest, TrustFileMustHoldACertificate) {
  // A folder under the temporary path, named with the process id so that concurrent runs do not
  // share it.
  const std::string dir = QDir::tempPath().toStdString() + "/mirvo-trust-" +
                          std::to_string(QCoreApplication::applicationPid());
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir)));
  const std::string text = dir + "/notes.txt";
  // A PEM file that holds a private key and no certificate.
  const std::string key = tlspeer::CertDir() + "/ca.key";
  // A readable file holding no certificate.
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
  // One socket serves every case; each call replaces the previous setting.
  auto socket = factory.CreateSocket();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(socket->SetTrustedCertificates(c.path), c.expected);
  }
  // Runs even after failed EXPECTs, since those do not end the test.
  QDir(QString::fromStdString(dir)).removeRecursively();
}

}  // namespace
