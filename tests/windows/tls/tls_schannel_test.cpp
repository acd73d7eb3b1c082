// SPDX-License-Identifier: MIT
// The Schannel session against TLS 1.2 servers on loopback (tls_peer.py), driven over a plain
// blocking Winsock socket: certificate checks with the Linux build's reasons, data both ways,
// close_notify, and handshakes fed one byte at a time. The expected reasons are the words the
// Linux build gives for the very same servers, order included.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/win32/Pem.h"
#include "platform/win32/TlsLayer.h"

namespace {

using platform::TlsFailure;
using platform::win32::MakeSchannelLayer;
using platform::win32::TlsLayer;
using platform::win32::TlsStep;

// A bound on every loop that waits for the peer.
constexpr int kMaxReads = 2000;
constexpr DWORD kReadTimeoutMs = 10000;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The folder with the certificates and the port file, in Windows form.
std::string CertDir() { return Env("MIRVO_TLS_DIR"); }

std::map<std::string, int> Ports() {
  std::map<std::string, int> ports;
  std::ifstream file(CertDir() + "/ports");
  std::string name;
  int port = 0;
  while (file >> name >> port) ports[name] = port;
  return ports;
}

std::vector<std::string> Der(const char* name) {
  std::vector<std::string> der;
  EXPECT_TRUE(platform::win32::ReadPemCertificates(CertDir() + "/" + name + ".pem", der)) << name;
  EXPECT_EQ(der.size(), 1u) << name;
  return der;
}

class Connection {
 public:
  explicit Connection(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) return;
    DWORD timeout = kReadTimeoutMs;
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      closesocket(socket_);
      socket_ = INVALID_SOCKET;
    }
  }
  ~Connection() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] bool Open() const { return socket_ != INVALID_SOCKET; }

  [[nodiscard]] bool Send(std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const int n = ::send(socket_, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    bytes.clear();
    return true;
  }

  // Appends what arrives next; false when the peer closed or nothing came in time.
  [[nodiscard]] bool Receive(std::string& into) {
    char buffer[16384];
    const int n = ::recv(socket_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

struct Outcome {
  TlsStep step = TlsStep::Failed;
  TlsFailure failure = TlsFailure::Handshake;
  std::string reason;
};

// Runs the handshake to its end. With `byteByByte`, each byte received is handed over alone;
// with `pauseMs`, each read waits that long first, so that whatever the server sends in a row
// (its last flight and its greeting) is taken at once. What arrives after the handshake is
// left in `in`.
Outcome RunHandshake(TlsLayer& tls, Connection& connection, bool byteByByte, std::string& in,
                     DWORD pauseMs = 0) {
  Outcome outcome;
  std::string out;
  outcome.step = tls.Begin(out);
  std::string received;
  for (int reads = 0; outcome.step == TlsStep::Continue && reads < kMaxReads; ++reads) {
    if (!out.empty() && !connection.Send(out)) break;
    if (pauseMs > 0) Sleep(pauseMs);
    if (!connection.Receive(received)) break;
    if (!byteByByte) {
      in += received;
      received.clear();
      outcome.step = tls.Handshake(in, out);
      continue;
    }
    std::size_t used = 0;
    while (used < received.size() && outcome.step == TlsStep::Continue) {
      in += received[used++];
      outcome.step = tls.Handshake(in, out);
      if (!out.empty() && !connection.Send(out)) break;
    }
    in.append(received, used, std::string::npos);
    received.clear();
  }
  if (!out.empty()) (void)connection.Send(out);  // a last message or the alert
  if (outcome.step == TlsStep::Failed) {
    outcome.failure = tls.Failure();
    outcome.reason = tls.Reason();
  }
  return outcome;
}

// Reads and decrypts until `plain` holds `want` bytes or the session ends.
bool ReadPlain(TlsLayer& tls, Connection& connection, std::string& in, std::string& plain,
               std::size_t want, bool byteByByte = false) {
  std::string pending = std::move(in);
  in.clear();
  for (int reads = 0; reads < kMaxReads; ++reads) {
    if (byteByByte) {
      for (const char c : pending) {
        in += c;
        if (!tls.Decrypt(in, plain)) return false;
      }
    } else {
      in += pending;
      if (!tls.Decrypt(in, plain)) return false;
    }
    pending.clear();
    if (plain.size() >= want) return true;
    if (!connection.Receive(pending)) return false;
  }
  return false;
}

class SchannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(CertDir().empty()) << "MIRVO_TLS_DIR is not set";
    ports_ = Ports();
    ASSERT_FALSE(ports_.empty()) << "no ports in " << CertDir();
  }
  int Port(const char* name) { return ports_.at(name); }

  std::map<std::string, int> ports_;
};

TEST_F(SchannelTest, CertificateJudgedAsOnLinux) {
  struct Case {
    const char* name;
    const char* server;
    const char* host;
    const char* trusted;  // the PEM file named as TrustedCertificates, or null
    TlsStep step;
    const char* reason;  // after Failed: a refused certificate's reasons
  };
  const Case cases[] = {
      {"issued by the named CA", "server", "localhost", "ca", TlsStep::Done, ""},
      {"an address against the IP entry", "server", "127.0.0.1", "ca", TlsStep::Done, ""},
      {"host in upper case with a final dot", "server", "LocalHost.", "ca", TlsStep::Done, ""},
      {"CA not named", "server", "localhost", nullptr, TlsStep::Failed, "issuer not trusted"},
      {"a name the certificate is not for", "server", "mail.localhost", "ca", TlsStep::Failed,
       "host name mismatch"},
      {"another host's certificate", "other", "localhost", "ca", TlsStep::Failed,
       "host name mismatch"},
      {"another host's, CA not named", "other", "localhost", nullptr, TlsStep::Failed,
       "host name mismatch, issuer not trusted"},
      {"expired", "expired", "localhost", "ca", TlsStep::Failed, "expired"},
      {"self-signed", "selfsigned", "localhost", "ca", TlsStep::Failed, "self-signed certificate"},
      {"self-signed and named itself", "selfsigned", "localhost", "selfsigned", TlsStep::Done, ""},
      {"CA sent by the server but not named", "withca", "localhost", nullptr, TlsStep::Failed,
       "self-signed certificate"},
      {"CA sent by the server and named", "withca", "localhost", "ca", TlsStep::Done, ""},
      {"a server that allows TLS 1.3", "tls13", "localhost", "ca", TlsStep::Done, ""},
      {"a server that asks for a client certificate", "askclient", "localhost", "ca",
       TlsStep::Done, ""},
      {"RSA key of 1024 bits", "smallkey", "localhost", "ca", TlsStep::Failed, "key too small"},
      {"issued by a certificate that is no CA", "notca", "localhost", "ca", TlsStep::Failed,
       "not a CA, wrong key usage"},
      {"not valid before 2099", "future", "localhost", "ca", TlsStep::Failed, "not yet valid"},
      {"signed with SHA-1", "sha1", "localhost", "ca", TlsStep::Failed, "weak signature algorithm"},
      {"for clients only", "clientonly", "localhost", "ca", TlsStep::Failed, "wrong key usage"},
      {"issued by a CA that may not sign certificates", "signedbadly", "localhost", "ca",
       TlsStep::Failed, "not a CA, wrong key usage"},
  };
  for (const Case& c : cases) {
    for (const bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", byte by byte" : ", whole"));
      Connection connection(Port(c.server));
      ASSERT_TRUE(connection.Open());
      const auto tls = MakeSchannelLayer(c.host, c.trusted ? Der(c.trusted) : std::vector<std::string>{});
      std::string in;
      const Outcome outcome = RunHandshake(*tls, connection, byteByByte, in);
      ASSERT_EQ(outcome.step, c.step) << outcome.reason;
      if (c.step == TlsStep::Failed) {
        EXPECT_EQ(outcome.failure, TlsFailure::Certificate);
        EXPECT_EQ(outcome.reason, c.reason);
      } else {
        // The session works: the server's greeting comes through.
        std::string plain;
        ASSERT_TRUE(ReadPlain(*tls, connection, in, plain, 11));
        EXPECT_EQ(plain, "+OK ready\r\n");
      }
    }
  }
}

TEST_F(SchannelTest, ServerWithoutTlsFailsTheHandshake) {
  for (const bool byteByByte : {false, true}) {
    SCOPED_TRACE(byteByByte ? "byte by byte" : "whole");
    Connection connection(Port("plain"));
    ASSERT_TRUE(connection.Open());
    const auto tls = MakeSchannelLayer("localhost", Der("ca"));
    std::string in;
    const Outcome outcome = RunHandshake(*tls, connection, byteByByte, in);
    ASSERT_EQ(outcome.step, TlsStep::Failed);
    EXPECT_EQ(outcome.failure, TlsFailure::Handshake);
    EXPECT_EQ(outcome.reason, "wrong version number");
  }
}

TEST_F(SchannelTest, DataBothWaysAndCloseNotify) {
  // Larger than one record, so that both directions split it.
  std::string payload;
  for (int i = 0; payload.size() < 100000; ++i) payload += "line " + std::to_string(i) + "\r\n";
  struct Case {
    const char* name;
    const char* server;
    bool byteByByte;
    DWORD pauseMs;
  };
  const Case cases[] = {
      {"TLS 1.2, whole", "server", false, 0},
      {"TLS 1.2, byte by byte", "server", true, 0},
      {"TLS 1.2, the last flight and the greeting in one read", "server", false, 300},
      {"TLS 1.3 allowed, whole", "tls13", false, 0},
  };
  for (const auto& [name, server, byteByByte, pauseMs] : cases) {
    SCOPED_TRACE(name);
    Connection connection(Port(server));
    ASSERT_TRUE(connection.Open());
    const auto tls = MakeSchannelLayer("localhost", Der("ca"));
    std::string in;
    ASSERT_EQ(RunHandshake(*tls, connection, byteByByte, in, pauseMs).step, TlsStep::Done);
    // Read at once with the server's Finished, the greeting must be left over, not lost.
    if (pauseMs > 0) {
      EXPECT_FALSE(in.empty());
    }
    std::string plain;
    ASSERT_TRUE(ReadPlain(*tls, connection, in, plain, 11, byteByByte));
    ASSERT_EQ(plain, "+OK ready\r\n");
    plain.clear();

    std::string out;
    ASSERT_TRUE(tls->Encrypt(payload, out));
    EXPECT_GT(out.size(), payload.size());  // framed, not sent as it is
    EXPECT_EQ(out.find("line 4711\r\n"), std::string::npos);
    ASSERT_TRUE(connection.Send(out));
    // Byte by byte the echo is fed through Decrypt one byte per call; 100 kB of that is slow
    // under Wine, so that pass takes the first 20 kB (two records and a part).
    const std::size_t want = byteByByte ? 20000 : payload.size();
    ASSERT_TRUE(ReadPlain(*tls, connection, in, plain, want, byteByByte));
    EXPECT_EQ(plain.substr(0, want), payload.substr(0, want));
    if (byteByByte) continue;

    plain.clear();
    ASSERT_TRUE(tls->Encrypt("BYE\r\n", out));
    ASSERT_TRUE(connection.Send(out));
    // The answer comes, then close_notify: Decrypt reports the end of the session.
    bool ended = false;
    std::string pending = std::move(in);
    in.clear();
    for (int reads = 0; reads < kMaxReads; ++reads) {
      in += pending;
      pending.clear();
      if (!tls->Decrypt(in, plain)) {
        ended = true;
        break;
      }
      if (!connection.Receive(pending)) break;
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(plain, "+OK bye\r\n");
  }
}

TEST_F(SchannelTest, NothingBeforeTheHandshakeIsDone) {
  const auto tls = MakeSchannelLayer("localhost", Der("ca"));
  std::string out;
  std::string in = "\x17\x03\x03\x00\x05hello";
  std::string plain;
  EXPECT_FALSE(tls->Encrypt("USER alice\r\n", out));
  EXPECT_FALSE(tls->Decrypt(in, plain));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(plain.empty());
}

}  // namespace

int main(int argc, char** argv) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  WSACleanup();
  return result;
}
