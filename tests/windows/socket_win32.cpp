// SPDX-License-Identifier: MIT
// The Winsock socket and the SetTimer timer on a real message loop, against peers on loopback
// played by a thread of the test: connect, send, receive, close by either side, refused
// connections, proxies, and the timer's ticks.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/win32/WinComponents.h"

namespace {

using platform::ConnectFailure;
using platform::ISocket;
using platform::ProxyKind;
using platform::ProxySettings;
using platform::SocketStatus;
using platform::TlsFailure;

// Runs the thread's message loop until `done` holds or `ms` have passed; whether it holds.
bool Pump(const std::function<bool()>& done, int ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return true;
}

class Winsock {
 public:
  Winsock() { WSAStartup(MAKEWORD(2, 2), &data_); }
  ~Winsock() { WSACleanup(); }

 private:
  WSADATA data_{};
};

// A blocking socket of the peer's, closed with it; reads time out so no test can hang.
class PeerSocket {
 public:
  explicit PeerSocket(SOCKET s = INVALID_SOCKET) : s_(s) {
    if (s_ == INVALID_SOCKET) return;
    const DWORD timeout = 5000;
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  }
  ~PeerSocket() { Close(); }
  PeerSocket(PeerSocket&& o) noexcept : s_(std::exchange(o.s_, INVALID_SOCKET)) {}
  PeerSocket& operator=(PeerSocket&&) = delete;

  void Send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const int n = send(s_, bytes.data(), static_cast<int>(bytes.size()), 0);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Exactly `size` bytes, or what came before the end or a time-out.
  std::string Read(std::size_t size) const {
    std::string out;
    char buf[4096];
    while (out.size() < size) {
      const int n = recv(s_, buf, static_cast<int>(std::min(sizeof buf, size - out.size())), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Up to and with `end`.
  std::string ReadUntil(std::string_view end) const {
    std::string out;
    char c = 0;
    while (!out.ends_with(end) && recv(s_, &c, 1, 0) == 1) out += c;
    return out;
  }
  // Everything until the other side closes.
  std::string ReadToEnd() const {
    std::string out;
    char buf[4096];
    for (int n; (n = recv(s_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  void Close() {
    if (s_ != INVALID_SOCKET) closesocket(std::exchange(s_, INVALID_SOCKET));
  }
  // Ends the connection with a reset instead of a close.
  void Reset() {
    const linger hard{1, 0};
    setsockopt(s_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    Close();
  }

 private:
  SOCKET s_;
};

// A listening socket on 127.0.0.1 whose thread accepts `connections` connections, one after
// the other, and plays `script` on each.
class Peer {
 public:
  using Script = std::function<void(int index, PeerSocket& connection)>;
  Peer(Script script, int connections = 1) {
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this, script = std::move(script), connections] {
      for (int i = 0; i < connections; ++i) {
        // Bounded: a client that never comes ends the peer after a few seconds.
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(listener_, &ready);
        timeval wait{10, 0};
        if (select(0, &ready, nullptr, nullptr, &wait) != 1) return;
        PeerSocket connection(accept(listener_, nullptr, nullptr));
        script(i, connection);
      }
    });
  }
  ~Peer() {
    if (thread_.joinable()) thread_.join();
    closesocket(listener_);
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  int port = 0;

 private:
  SOCKET listener_ = INVALID_SOCKET;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens.
int FreePort() {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int size = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  closesocket(s);
  return ntohs(address.sin_port);
}

// Writes every event into a transcript, reading arrivals whole.
class Recorder final : public platform::ISocketEvents {
 public:
  explicit Recorder(ISocket& socket) : socket_(socket) { socket.SetEvents(this); }

  void SocketConnected() override { events += "connected\n"; }
  void SocketDataArrival(std::int32_t) override {
    ++arrivals;
    if (onData) onData();
    if (read) socket_.GetData(data);
  }
  void SocketClosed() override { events += "closed\n"; }
  void SocketEncrypted() override { events += "encrypted\n"; }
  void SocketTlsFailed(TlsFailure failure, std::string_view reason) override {
    events += std::string("tls failed ") + (failure == TlsFailure::Certificate ? "certificate: " : "handshake: ") +
              std::string(reason) + "\n";
  }
  void SocketConnectFailed(ConnectFailure failure, std::string_view reason) override {
    const char* kind = failure == ConnectFailure::Refused        ? "refused"
                       : failure == ConnectFailure::HostNotFound ? "host not found"
                                                                 : "other";
    events += std::string("connect failed ") + kind + ": " + std::string(reason) + "\n";
  }
  void SocketProxyFailed(std::string_view reason) override {
    events += "proxy failed: " + std::string(reason) + "\n";
  }

  std::string events;
  std::string data;
  int arrivals = 0;
  bool read = true;
  std::function<void()> onData;

 private:
  ISocket& socket_;
};

class WinSocketTest : public ::testing::Test {
 protected:
  std::unique_ptr<ISocket> Make(int port, std::string_view host = "127.0.0.1") {
    auto s = factory.CreateSocket();
    s->SetRemoteHost(host);
    s->SetRemotePort(port);
    return s;
  }

  Winsock winsock;
  platform::win32::WinComponentFactory factory;
};

TEST_F(WinSocketTest, ConnectsSendsReceivesAndSeesThePeerClose) {
  std::string received;
  Peer peer([&](int, PeerSocket& c) {
    c.Send("+OK ready\r\n");
    received = c.ReadUntil("\r\n");
    c.Send("+OK bye\r\n");
  });
  auto socket = Make(peer.port);
  Recorder r(*socket);
  ASSERT_EQ(socket->Connect(), SocketStatus::Ok);
  EXPECT_EQ(r.events, "") << "nothing is raised inside Connect";
  EXPECT_EQ(socket->Connect(), SocketStatus::Busy);
  EXPECT_EQ(socket->SendData("early"), SocketStatus::NotConnected);
  ASSERT_TRUE(Pump([&] { return r.data == "+OK ready\r\n"; })) << r.events << r.data;
  EXPECT_EQ(r.events, "connected\n");
  ASSERT_EQ(socket->SendData("QUIT\r\n"), SocketStatus::Ok);
  ASSERT_TRUE(Pump([&] { return r.events.find("closed") != std::string::npos; })) << r.events;
  peer.Join();
  EXPECT_EQ(received, "QUIT\r\n");
  EXPECT_EQ(r.data, "+OK ready\r\n+OK bye\r\n") << "what came before the close is read first";
  EXPECT_EQ(r.events, "connected\nclosed\n");
  EXPECT_EQ(socket->SendData("more"), SocketStatus::NotConnected);
  EXPECT_EQ(socket->Connect(), SocketStatus::Ok) << "a closed socket connects again";
  socket->Close();
}

TEST_F(WinSocketTest, ALossIsReportedAsClosedWhateverItWas) {
  struct Case {
    const char* name;
    bool reset;
  };
  const Case cases[] = {{"closed by the peer", false}, {"reset by the peer", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&](int, PeerSocket& s) {
      s.Send("+OK\r\n");
      s.ReadUntil("\r\n");
      if (c.reset) s.Reset();
    });
    auto socket = Make(peer.port);
    Recorder r(*socket);
    ASSERT_EQ(socket->Connect(), SocketStatus::Ok);
    ASSERT_TRUE(Pump([&] { return !r.data.empty(); }));
    ASSERT_EQ(socket->SendData("STAT\r\n"), SocketStatus::Ok);
    ASSERT_TRUE(Pump([&] { return r.events.find("closed") != std::string::npos; })) << r.events;
    EXPECT_EQ(r.events, "connected\nclosed\n");
  }
}

TEST_F(WinSocketTest, CloseSendsWhatIsQueuedAndRaisesNothing) {
  std::string received;
  Peer peer([&](int, PeerSocket& c) { received = c.ReadToEnd(); });
  auto socket = Make(peer.port);
  Recorder r(*socket);
  ASSERT_EQ(socket->Connect(), SocketStatus::Ok);
  ASSERT_TRUE(Pump([&] { return !r.events.empty(); }));
  const std::string big(3 << 20, 'x');
  ASSERT_EQ(socket->SendData("QUIT\r\n"), SocketStatus::Ok);
  ASSERT_EQ(socket->SendData(big), SocketStatus::Ok);
  socket->Close();
  peer.Join();
  EXPECT_EQ(received.size(), big.size() + 6);
  EXPECT_TRUE(received.starts_with("QUIT\r\n"));
  Pump([] { return false; }, 200);
  EXPECT_EQ(r.events, "connected\n") << "no event for the socket's own Close";
}

TEST_F(WinSocketTest, ALargeArrivalComesWholeWhenReadLate) {
  // More than the read buffer holds: the peer is held back until GetData makes room.
  std::string sent;
  for (int i = 0; sent.size() < (3u << 20); ++i) sent += "line " + std::to_string(i) + "\r\n";
  Peer peer([&](int, PeerSocket& c) { c.Send(sent); });
  auto socket = Make(peer.port);
  Recorder r(*socket);
  r.read = false;
  ASSERT_EQ(socket->Connect(), SocketStatus::Ok);
  ASSERT_TRUE(Pump([&] { return r.arrivals > 0; }));
  Pump([] { return false; }, 300);
  std::string got;
  ASSERT_TRUE(Pump([&] {
    socket->GetData(got);
    return got.size() >= sent.size();
  })) << got.size();
  EXPECT_TRUE(got == sent);
}

TEST_F(WinSocketTest, ConnectFailuresCarryTheirReason) {
  auto socket = Make(FreePort());
  Recorder r(*socket);
  ASSERT_EQ(socket->Connect(), SocketStatus::Ok);
  EXPECT_EQ(r.events, "");
  ASSERT_TRUE(Pump([&] { return !r.events.empty(); }));
  EXPECT_EQ(r.events, "connect failed refused: Connection refused\n");

  struct Case {
    const char* name;
    std::string host;
    int port;
  };
  const Case refusedNow[] = {{"no host", "", 110}, {"port 0", "127.0.0.1", 0}, {"port 65536", "127.0.0.1", 65536}};
  for (const Case& c : refusedNow) {
    SCOPED_TRACE(c.name);
    auto s = Make(c.port, c.host);
    EXPECT_EQ(s->Connect(), SocketStatus::Failed);
  }
}

TEST_F(WinSocketTest, EncryptionNeedsAConnection) {
  auto socket = Make(FreePort());
  EXPECT_EQ(socket->StartEncryption(), SocketStatus::NotConnected);
  EXPECT_EQ(socket->SetTrustedCertificates("Z:/nonexistent/ca.pem"), platform::TrustStatus::Unreadable);
  EXPECT_EQ(socket->SetTrustedCertificates(""), platform::TrustStatus::Ok);
}

// --- Proxies ---

// The proxy's side of a SOCKS5 exchange: the greeting with the methods offered, and, when
// asked, the credentials; `reply` is the CONNECT reply code.
struct SocksCase {
  const char* name;
  std::string user, password;
  unsigned char method;  // what the proxy picks
  bool acceptCredentials;
  unsigned char reply;
  const char* events;
};

TEST_F(WinSocketTest, Socks5) {
  const SocksCase cases[] = {
      {"no credentials", "", "", 0, true, 0, "connected\n"},
      {"credentials accepted", "proxyuser", "proxy-pw", 2, true, 0, "connected\n"},
      {"credentials refused", "proxyuser", "wrong", 2, false, 0, "proxy failed: Proxy authentication failed\n"},
      {"credentials needed, none given", "", "", 0xFF, false, 0, "proxy failed: Proxy authentication failed\n"},
      {"the proxy cannot reach the server", "", "", 0, true, 5, "proxy failed: Connection refused\n"},
      {"the proxy cannot find the server", "", "", 0, true, 4, "proxy failed: Host unreachable\n"},
  };
  for (const SocksCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string greeting, credentials, request;
    Peer proxy([&](int, PeerSocket& s) {
      greeting = s.Read(2);
      greeting += s.Read(static_cast<unsigned char>(greeting.size() == 2 ? greeting[1] : 0));
      s.Send(std::string("\x05", 1) + static_cast<char>(c.method));
      if (c.method == 0xFF) return;
      if (c.method == 2) {
        const std::string head = s.Read(2);
        const std::string user = s.Read(static_cast<unsigned char>(head[1]));
        const std::string size = s.Read(1);
        credentials = user + ":" + s.Read(static_cast<unsigned char>(size[0]));
        s.Send(c.acceptCredentials ? std::string("\x01\x00", 2) : std::string("\x01\x01", 2));
        if (!c.acceptCredentials) return;
      }
      request = s.Read(5);
      request += s.Read(static_cast<unsigned char>(request[4]) + 2);
      s.Send(std::string("\x05", 1) + static_cast<char>(c.reply) + std::string("\x00\x01\x7f\x00\x00\x01\x00\x6e", 8));
      if (c.reply == 0) s.Send("+OK through\r\n");
      s.ReadToEnd();
    });
    auto socket = Make(110, "mail.example");
    socket->SetProxy(ProxySettings{ProxyKind::Socks5, "127.0.0.1", proxy.port, c.user, c.password});
    Recorder r(*socket);
    ASSERT_EQ(socket->Connect(), SocketStatus::Ok);
    ASSERT_TRUE(Pump([&] { return !r.events.empty(); })) << r.events;
    EXPECT_EQ(r.events, c.events);
    if (std::string_view(c.events) == "connected\n") {
      ASSERT_TRUE(Pump([&] { return !r.data.empty(); }));
      EXPECT_EQ(r.data, "+OK through\r\n");
    }
    socket->Close();
    proxy.Join();
    EXPECT_EQ(greeting, c.user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4));
    if (c.method == 2) {
      EXPECT_EQ(credentials, c.user + ":" + c.password);
    }
    if (c.acceptCredentials && c.method != 0xFF) {
      EXPECT_EQ(request, std::string("\x05\x01\x00\x03\x0cmail.example\x00\x6e", 19)) << "the proxy looks the name up";
    }
  }
}

TEST_F(WinSocketTest, Socks5ProxyNotListening) {
  auto socket = Make(110);
  socket->SetProxy(ProxySettings{ProxyKind::Socks5, "127.0.0.1", FreePort(), "", ""});
  Recorder r(*socket);
  ASSERT_EQ(socket->Connect(), SocketStatus::Ok);
  ASSERT_TRUE(Pump([&] { return !r.events.empty(); }));
  EXPECT_EQ(r.events, "proxy failed: Connection to proxy refused\n");
}

TEST_F(WinSocketTest, HttpConnect) {
  struct Case {
    const char* name;
    std::string user;
    std::vector<std::string> replies;  // one connection each
    const char* events;
    std::vector<std::string> expectedRequests;
  };
  const std::string plain = "CONNECT mail.example:110 HTTP/1.1\r\nHost: mail.example:110\r\n\r\n";
  // "proxyuser:proxy-pw" in base64.
  const std::string withCredentials =
      "CONNECT mail.example:110 HTTP/1.1\r\nHost: mail.example:110\r\n"
      "Proxy-Authorization: Basic cHJveHl1c2VyOnByb3h5LXB3\r\n\r\n";
  const std::string needed = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n";
  const Case cases[] = {
      {"a tunnel", "", {"HTTP/1.1 200 Connection established\r\n\r\n+OK through\r\n"}, "connected\n", {plain}},
      {"credentials when asked", "proxyuser", {needed, "HTTP/1.0 200 OK\r\n\r\n+OK through\r\n"}, "connected\n",
       {plain, withCredentials}},
      {"credentials needed, none given", "", {needed}, "proxy failed: Authentication required\n", {plain}},
      {"credentials refused", "proxyuser", {needed, needed}, "proxy failed: Authentication required\n",
       {plain, withCredentials}},
      {"the proxy cannot reach the server", "", {"HTTP/1.1 503 Service Unavailable\r\n\r\n"},
       "proxy failed: Connection refused\n", {plain}},
      {"anything else", "", {"HTTP/1.1 502 Bad Gateway\r\n\r\n"}, "proxy failed: Error communicating with HTTP proxy\n",
       {plain}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> requests(c.replies.size());
    Peer proxy(
        [&](int i, PeerSocket& s) {
          requests[static_cast<std::size_t>(i)] = s.ReadUntil("\r\n\r\n");
          s.Send(c.replies[static_cast<std::size_t>(i)]);
          if (static_cast<std::size_t>(i) + 1 == c.replies.size()) s.ReadToEnd();
        },
        static_cast<int>(c.replies.size()));
    auto socket = Make(110, "mail.example");
    socket->SetProxy(ProxySettings{ProxyKind::HttpConnect, "127.0.0.1", proxy.port, c.user, "proxy-pw"});
    Recorder r(*socket);
    ASSERT_EQ(socket->Connect(), SocketStatus::Ok);
    ASSERT_TRUE(Pump([&] { return !r.events.empty(); })) << r.events;
    EXPECT_EQ(r.events, c.events);
    if (std::string_view(c.events) == "connected\n") {
      ASSERT_TRUE(Pump([&] { return !r.data.empty(); }));
      EXPECT_EQ(r.data, "+OK through\r\n");
    }
    socket->Close();
    proxy.Join();
    EXPECT_EQ(requests, c.expectedRequests);
  }
}

// --- Timer ---

class Ticks final : public platform::ITimerEvents {
 public:
  void TimerTick() override {
    times.push_back(std::chrono::steady_clock::now());
    if (onTick) onTick();
  }
  std::vector<std::chrono::steady_clock::time_point> times;
  std::function<void()> onTick;
};

TEST(WinTimer, TicksEachIntervalWhileEnabled) {
  platform::win32::WinComponentFactory factory;
  auto timer = factory.CreateTimer();
  Ticks ticks;
  timer->SetEvents(&ticks);
  timer->SetInterval(40);
  Pump([] { return false; }, 100);
  EXPECT_TRUE(ticks.times.empty()) << "not enabled";
  const auto start = std::chrono::steady_clock::now();
  timer->SetEnabled(true);
  EXPECT_TRUE(timer->Enabled());
  ASSERT_TRUE(Pump([&] { return ticks.times.size() >= 3; }));
  timer->SetEnabled(false);
  // Never before a whole interval since it was enabled or since the tick before.
  auto previous = start;
  for (const auto& t : ticks.times) {
    EXPECT_GE(t - previous, std::chrono::milliseconds(40));
    previous = t;
  }
  const std::size_t seen = ticks.times.size();
  Pump([] { return false; }, 150);
  EXPECT_EQ(ticks.times.size(), seen) << "no tick once disabled";
}

TEST(WinTimer, AZeroIntervalNeverTicksAndATickMayEndTheTimer) {
  platform::win32::WinComponentFactory factory;
  auto timer = factory.CreateTimer();
  Ticks ticks;
  timer->SetEvents(&ticks);
  timer->SetEnabled(true);
  timer->SetInterval(0);
  Pump([] { return false; }, 100);
  EXPECT_TRUE(ticks.times.empty());
  timer->SetInterval(20);
  ticks.onTick = [&] { timer.reset(); };
  ASSERT_TRUE(Pump([&] { return !ticks.times.empty(); }));
  Pump([] { return false; }, 100);
  EXPECT_EQ(ticks.times.size(), 1u);
}

}  // namespace
