// SPDX-License-Identifier: MIT
// The Qt socket component and timer against a QTcpServer on loopback in the same process.
#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtCore/qtestsupport_core.h>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "platform/QtComponents.h"
#include "tests/integration/Isolated.h"

namespace {

// Everything the socket holds unread.
std::string ReadAll(platform::ISocket& socket) {
  // GetData appends to `out`, as the tests that gather pieces into one string rely on, so this
  // returns only what was unread.
  std::string out;
  socket.GetData(out);
  return out;
}

using platform::SocketStatus;

// Milliseconds that WaitFor pumps the event loop before giving up.
constexpr int kWaitMs = 5000;

// Creates one QCoreApplication on the first call and keeps it for the rest of the process; argc
// and argv are static because QCoreApplication keeps references to them.
void EnsureApp() {
  static int argc = 1;
  static char name[] = "socket_tests";
  static char* argv[] = {name, nullptr};
  [[maybe_unused]] static auto* app = new QCoreApplication(argc, argv);
}

// Pumps the Qt event loop until the predicate holds or kWaitMs has passed, and returns the
// predicate's last result.
template <typename Predicate>
[[nodiscard]] bool WaitFor(Predicate predicate) {
  return QTest::qWaitFor(predicate, kWaitMs);
}

// Runs the event loop for a while so that late or queued signals get their chance.
void Pump(int ms = 300) { QTest::qWait(ms); }

// One factory for the whole process.
platform::QtComponentFactory& Factory() {
  static platform::QtComponentFactory factory;
  return factory;
}

// Records each socket notification; the on* hooks let a test act inside a notification, and TLS
// and proxy notifications fail the test, because plain connections must not raise them.
struct Recorder final : platform::ISocketEvents {
  int connected = 0;
  int closed = 0;
  std::vector<std::int32_t> arrivals;
  std::function<void()> onConnected;
  std::function<void()> onData;
  std::function<void()> onClosed;

  void SocketConnected() override {
    ++connected;
    if (onConnected) onConnected();
  }
  // The tests read bytesTotal as the number of unread bytes the socket holds when it announces new
  // data.
  void SocketDataArrival(std::int32_t bytesTotal) override {
    arrivals.push_back(bytesTotal);
    if (onData) onData();
  }
  void SocketClosed() override {
    ++closed;
    if (onClosed) onClosed();
  }
  // Plain connections never raise these.
  void SocketEncrypted() override { ADD_FAILURE() << "encrypted"; }
  void SocketTlsFailed(platform::TlsFailure, std::string_view reason) override {
    ADD_FAILURE() << "TLS failed: " << reason;
  }
  void SocketConnectFailed(platform::ConnectFailure failure, std::string_view reason) override {
    failures.emplace_back(failure, std::string(reason));
    if (onFailed) onFailed();
  }
  void SocketProxyFailed(std::string_view reason) override {
    ADD_FAILURE() << "proxy failed: " << reason;
  }
  // Counts connected, closed, data and connect-failure notifications; the TLS and proxy ones
  // already fail the test.
  [[nodiscard]] int Notifications() const {
    return connected + closed + static_cast<int>(arrivals.size() + failures.size());
  }
  std::vector<std::pair<platform::ConnectFailure, std::string>> failures;
  std::function<void()> onFailed;
};

// Members are destroyed in reverse order, so `socket` goes before `events` and never notifies a
// destroyed Recorder.
struct Client {
  explicit Client(quint16 port) : socket(Factory().CreateSocket()) {
    socket->SetEvents(&events);
    socket->SetRemoteHost("127.0.0.1");
    socket->SetRemotePort(port);
  }
  Recorder events;
  std::unique_ptr<platform::ISocket> socket;
};

// Returns an empty string when nothing is waiting, without calling readAll.
[[nodiscard]] std::string Drain(QTcpSocket* peer) {
  if (peer->bytesAvailable() <= 0) return {};
  return peer->readAll().toStdString();
}

// Everything the peer receives until the client's side has closed the connection.
[[nodiscard]] std::string ReadUntilClosed(QTcpSocket* peer) {
  // Gathers bytes on each poll; the last Drain picks up bytes that arrived along with the close.
  std::string got;
  EXPECT_TRUE(WaitFor([&] {
    got += Drain(peer);
    return peer->state() == QAbstractSocket::UnconnectedState;
  })) << "the peer never saw the connection close";
  return got + Drain(peer);
}

// abort with a zero linger makes the peer send a TCP reset instead of an orderly close.
void ResetConnection(QTcpSocket* peer) {
  const linger hard{1, 0};
  ASSERT_EQ(setsockopt(static_cast<int>(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard,
                       sizeof hard),
            0);
  peer->abort();
}

// Returns a port that was free a moment ago and now has no listener, so a connection to it is
// refused.
[[nodiscard]] quint16 RefusingPort() {
  QTcpServer probe;
  EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const quint16 port = probe.serverPort();
  probe.close();
  return port;
}

class QtSocketTest : public ::testing::Test {
 protected:
  // The server listens on a loopback port the system picks, and each test's clients connect to it.
  QtSocketTest() {
    EnsureApp();
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
  }
  // Lets sockets retired by the test finish and be deleted while the sanitizer watches.
  ~QtSocketTest() override { Pump(50); }

  [[nodiscard]] quint16 Port() const { return server_.serverPort(); }

  // Connects the client and returns the server's end of the connection, or nullptr.
  [[nodiscard]] QTcpSocket* Establish(Client& client) {
    // Counting from `before` lets a socket that connected once connect again; both the client's
    // connected notification and the accepted connection are required. The returned QTcpSocket is
    // a child of server_.
    const int before = client.events.connected;
    if (client.socket->Connect() != SocketStatus::Ok) return nullptr;
    if (!WaitFor([&] {
          return client.events.connected > before && server_.hasPendingConnections();
        })) {
      return nullptr;
    }
    return server_.nextPendingConnection();
  }

  QTcpServer server_;
};

TEST_F(QtSocketTest, HandlerThatReadsGetsEveryPieceExactlyOnce) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The raw case has NUL and high bytes, which must pass through unchanged; the 512 KiB bulk case
  // arrives in many pieces.
  const Case cases[] = {
      {"line", "+OK ready\r\n"},
      {"raw bytes", std::string("\0\xff\x80\xe9\r\n", 6)},
      {"bulk", std::string(512 * 1024, 'x') + "end"},
  };
  Client client(Port());
  std::string got;
  // The handler reads on every notification, so nothing should be left unread afterwards.
  client.events.onData = [&] { client.socket->GetData(got); };
  QTcpSocket* peer = Establish(client);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(client.events.connected, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    got.clear();
    client.events.arrivals.clear();
    peer->write(c.bytes.data(), static_cast<qint64>(c.bytes.size()));
    ASSERT_TRUE(WaitFor([&] { return got.size() >= c.bytes.size(); }));
    EXPECT_EQ(got, c.bytes);
    // Each notification counted exactly the bytes its handler then read.
    EXPECT_EQ(std::accumulate(client.events.arrivals.begin(), client.events.arrivals.end(),
                              std::int64_t{0}),
              static_cast<std::int64_t>(c.bytes.size()));
    EXPECT_EQ(ReadAll(*client.socket), "");
  }
  EXPECT_EQ(client.events.closed, 0);
}

TEST_F(QtSocketTest, UnreadBytesAccumulateAndAreAnnouncedOncePerArrival) {
  Client client(Port());
  QTcpSocket* peer = Establish(client);
  ASSERT_NE(peer, nullptr);

  // Nobody reads here, so the second announcement counts everything unread: 3 bytes, then 3 + 3 =
  // 6.
  peer->write("one");
  ASSERT_TRUE(WaitFor([&] { return client.events.arrivals.size() == 1; }));
  Pump();
  EXPECT_EQ(client.events.arrivals.size(), 1u) << "unread bytes must not be announced again";

  peer->write("two");
  ASSERT_TRUE(WaitFor([&] { return client.events.arrivals.size() == 2; }));
  EXPECT_EQ(client.events.arrivals, (std::vector<std::int32_t>{3, 6}));
  EXPECT_EQ(ReadAll(*client.socket), "onetwo");
  EXPECT_EQ(ReadAll(*client.socket), "");
}

TEST_F(QtSocketTest, WhatWaitsUnreadIsBoundedAndNothingIsLost) {
  // The most unread bytes an announcement may report: 1 MiB.
  constexpr std::int32_t kBound = 1 << 20;
  Client client(Port());
  QTcpSocket* peer = Establish(client);
  ASSERT_NE(peer, nullptr);
  // 8 MiB, whose byte values vary with position, so a lost or reordered chunk would spoil the
  // comparison.
  std::string sent(8 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4099);
  peer->write(sent.data(), static_cast<qint64>(sent.size()));

  // Nobody reads: the socket stops taking bytes from the network at its bound.
  ASSERT_TRUE(WaitFor([&] { return !client.events.arrivals.empty(); }));
  Pump(300);
  // Even with 8 MiB sent, the last announced count stays within the bound.
  EXPECT_LE(client.events.arrivals.back(), kBound);

  // Reading makes room again, and every byte comes through in order.
  std::string got;
  client.events.onData = [&] { client.socket->GetData(got); };
  // One direct read makes room; from then on the handler reads each announced piece.
  client.socket->GetData(got);
  ASSERT_TRUE(WaitFor([&] { return got.size() >= sent.size(); })) << got.size();
  // EXPECT_TRUE instead of EXPECT_EQ keeps an 8 MiB mismatch out of the failure message.
  EXPECT_TRUE(got == sent);
  for (const std::int32_t announced : client.events.arrivals) EXPECT_LE(announced, kBound);
}

TEST_F(QtSocketTest, BytesArrivingDuringNestedEventLoopAreAnnounced) {
  Client client(Port());
  QTcpSocket* peer = Establish(client);
  ASSERT_NE(peer, nullptr);
  std::string got;
  client.events.onData = [&] {
    client.socket->GetData(got);
    if (client.events.arrivals.size() == 1) {
      peer->write("two");
      peer->flush();
      Pump();  // Qt reads "two" here but does not emit readyRead from inside readyRead
    }
  };
  peer->write("one");
  ASSERT_TRUE(WaitFor([&] { return got == "onetwo"; })) << got;
  EXPECT_EQ(client.events.arrivals.size(), 2u);
}

TEST_F(QtSocketTest, LossOfEstablishedConnectionIsReportedOnce) {
  struct Case {
    const char* name;
    std::function<void(QTcpSocket*)> end;
    std::string unread;
  };
  // The peer ends the connection in three ways: an orderly close, an orderly close after a reply,
  // and a reset.
  const Case cases[] = {
      {"peer closes", [](QTcpSocket* peer) { peer->disconnectFromHost(); }, ""},
      {"peer closes after a reply",
       [](QTcpSocket* peer) {
         peer->write("+OK bye\r\n");
         peer->disconnectFromHost();
       },
       "+OK bye\r\n"},
      {"peer resets", [](QTcpSocket* peer) { ResetConnection(peer); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(Port());
    QTcpSocket* peer = Establish(client);
    ASSERT_NE(peer, nullptr);
    c.end(peer);
    ASSERT_TRUE(WaitFor([&] { return client.events.closed > 0; }));
    Pump();
    EXPECT_EQ(client.events.closed, 1);
    // After the loss, sending reports NotConnected.
    EXPECT_EQ(client.socket->SendData("NOOP\r\n"), SocketStatus::NotConnected);
    // Bytes that came before the end stay readable.
    EXPECT_EQ(ReadAll(*client.socket), c.unread);
    // The socket is free for the next connection.
    ASSERT_NE(Establish(client), nullptr);
    EXPECT_EQ(client.events.connected, 2);
  }
}

// A Close by the owner raises no notification, even with data in flight or the peer closing or
// resetting at the same moment.
TEST_F(QtSocketTest, OwnCloseIsNeverReported) {
  struct Case {
    const char* name;
    std::function<void(QTcpSocket*)> beforeClose;
  };
  const Case cases[] = {
      {"idle", [](QTcpSocket*) {}},
      {"data in flight",
       [](QTcpSocket* peer) {
         peer->write("+OK late\r\n");
         peer->flush();
       }},
      {"peer closing too", [](QTcpSocket* peer) { peer->disconnectFromHost(); }},
      {"peer resetting too", [](QTcpSocket* peer) { ResetConnection(peer); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(Port());
    QTcpSocket* peer = Establish(client);
    ASSERT_NE(peer, nullptr);
    const int before = client.events.Notifications();
    c.beforeClose(peer);
    client.socket->Close();
    (void)ReadUntilClosed(peer);
    // Pumps so that any signal queued by the close would have been delivered before counting.
    Pump();
    EXPECT_EQ(client.events.Notifications(), before);
  }
}

// Data sent before Close still reaches the peer in full, and Close itself reports nothing.
TEST_F(QtSocketTest, CloseStillDeliversQueuedBytes) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"quit line", "QUIT\r\n"},
      {"bulk", std::string(4 * 1024 * 1024, 'q') + "QUIT\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(Port());
    QTcpSocket* peer = Establish(client);
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(client.socket->SendData(c.bytes), SocketStatus::Ok);
    client.socket->Close();
    const std::string got = ReadUntilClosed(peer);
    EXPECT_EQ(got.size(), c.bytes.size());
    // EXPECT_TRUE keeps a 4 MiB mismatch out of the failure message.
    EXPECT_TRUE(got == c.bytes);
    EXPECT_EQ(client.events.closed, 0);
  }
}

// SendData is accepted only between the connected notification and Close; before connecting, while
// connecting and after Close it returns NotConnected, and the peer receives only the one accepted
// line.
TEST_F(QtSocketTest, SendDataNeedsAnEstablishedConnection) {
  Client client(Port());
  EXPECT_EQ(client.socket->SendData("early\r\n"), SocketStatus::NotConnected);
  ASSERT_EQ(client.socket->Connect(), SocketStatus::Ok);
  EXPECT_EQ(client.socket->SendData("connecting\r\n"), SocketStatus::NotConnected);
  ASSERT_TRUE(WaitFor([&] { return client.events.connected == 1 && server_.hasPendingConnections(); }));
  QTcpSocket* peer = server_.nextPendingConnection();
  EXPECT_EQ(client.socket->SendData("USER a\r\n"), SocketStatus::Ok);
  client.socket->Close();
  EXPECT_EQ(client.socket->SendData("late\r\n"), SocketStatus::NotConnected);
  EXPECT_EQ(ReadUntilClosed(peer), "USER a\r\n");
}

TEST_F(QtSocketTest, ConnectIsBusyWhileConnectingOrConnected) {
  Client client(Port());
  ASSERT_EQ(client.socket->Connect(), SocketStatus::Ok);
  // A second Connect is Busy while connecting and again once connected, and the check below shows
  // it opened no second connection.
  EXPECT_EQ(client.socket->Connect(), SocketStatus::Busy);
  ASSERT_TRUE(WaitFor([&] { return client.events.connected == 1 && server_.hasPendingConnections(); }));
  EXPECT_EQ(client.socket->Connect(), SocketStatus::Busy);
  QTcpSocket* peer = server_.nextPendingConnection();
  Pump();
  EXPECT_FALSE(server_.hasPendingConnections()) << "a Busy Connect opened a second connection";
  EXPECT_EQ(client.events.connected, 1);
  EXPECT_EQ(peer->state(), QAbstractSocket::ConnectedState);
}

// A refused connection returns Ok from Connect or ConnectEncrypted, is reported later from the
// event loop exactly once, and the same socket can try again.
TEST_F(QtSocketTest, RefusedConnectionIsReportedOnceFromTheEventLoop) {
  struct Case {
    const char* name;
    bool encrypted;
  };
  const Case cases[] = {{"plain", false}, {"TLS from the first byte", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(RefusingPort());
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      ASSERT_EQ(c.encrypted ? client.socket->ConnectEncrypted() : client.socket->Connect(),
                SocketStatus::Ok);
      EXPECT_TRUE(client.events.failures.empty()) << "never inside the call";
      ASSERT_TRUE(WaitFor([&] { return !client.events.failures.empty(); }));
      Pump();
      ASSERT_EQ(client.events.failures.size(), 1u);
      EXPECT_EQ(client.events.failures[0].first, platform::ConnectFailure::Refused);
      EXPECT_EQ(client.events.failures[0].second, "Connection refused");
      // Only the failure was reported: no connected, data or closed notification.
      EXPECT_EQ(client.events.Notifications(), 1) << "no SocketClosed follows";
      EXPECT_EQ(client.socket->SendData("USER a\r\n"), SocketStatus::NotConnected);
      // The failed attempt is over, so a new one may start.
      client.events.failures.clear();
    }
  }
}

TEST_F(QtSocketTest, AnAttemptClosedOrDestroyedBeforeItFailsReportsNothing) {
  Client closed(RefusingPort());
  ASSERT_EQ(closed.socket->Connect(), SocketStatus::Ok);
  closed.socket->Close();
  auto destroyed = std::make_unique<Client>(RefusingPort());
  ASSERT_EQ(destroyed->socket->Connect(), SocketStatus::Ok);
  // Destroys only the socket while the attempt is pending; the Client stays so that its Recorder
  // can be checked.
  destroyed->socket.reset();
  Pump(500);
  EXPECT_EQ(closed.events.Notifications(), 0);
  EXPECT_EQ(destroyed->events.Notifications(), 0);
  // And an owner may let the socket go inside the notification.
  Client inside(RefusingPort());
  // Destroys the socket inside the failure notification; WaitFor then watches the pointer become
  // null.
  inside.events.onFailed = [&] { inside.socket.reset(); };
  ASSERT_EQ(inside.socket->Connect(), SocketStatus::Ok);
  ASSERT_TRUE(WaitFor([&] { return !inside.socket; }));
  Pump();
  EXPECT_EQ(inside.events.Notifications(), 1);
}

// Run only where no route leaves the machine (ctest runs it in a network namespace of its
// own): resolving the name then never reaches a DNS server.
TEST(Isolated, UnknownHostIsReportedAtOnce) {
  if (!test::NoRouteLeavesTheMachine()) GTEST_SKIP() << "needs a network namespace without routes";
  EnsureApp();
  // The port is never reached, because resolving the name fails first.
  Client client(110);
  client.socket->SetRemoteHost("mail.invalid");  // RFC 6761: never resolves
  ASSERT_EQ(client.socket->Connect(), SocketStatus::Ok);
  ASSERT_TRUE(WaitFor([&] { return !client.events.failures.empty(); }));
  Pump();
  ASSERT_EQ(client.events.failures.size(), 1u);
  EXPECT_EQ(client.events.failures[0].first, platform::ConnectFailure::HostNotFound);
  EXPECT_EQ(client.events.Notifications(), 1);
}

// Each invalid address makes Connect return Failed at once; the same socket then connects normally
// once the address is valid.
TEST_F(QtSocketTest, BadAddressIsRejectedUpFront) {
  struct Case {
    const char* name;
    const char* host;
    std::int32_t port;
  };
  const Case cases[] = {
      {"empty host", "", 110},
      {"port zero", "127.0.0.1", 0},
      {"negative port", "127.0.0.1", -1},
      {"port too large", "127.0.0.1", 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(Port());
    client.socket->SetRemoteHost(c.host);
    client.socket->SetRemotePort(c.port);
    EXPECT_EQ(client.socket->Connect(), SocketStatus::Failed);
    client.socket->SetRemoteHost("127.0.0.1");
    client.socket->SetRemotePort(Port());
    ASSERT_NE(Establish(client), nullptr);
  }
}

TEST_F(QtSocketTest, CloseNeverFailsAndConnectMayFollowAtOnce) {
  // Close is called from each of these states, and a Connect must follow at once.
  enum class State { Fresh, Connecting, Connected, ClosedByPeer, AlreadyClosed, Refused };
  struct Case {
    const char* name;
    State state;
  };
  const Case cases[] = {
      {"never connected", State::Fresh},         {"connecting", State::Connecting},
      {"connected", State::Connected},           {"closed by the peer", State::ClosedByPeer},
      {"closed twice", State::AlreadyClosed},    {"attempt refused", State::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(Port());
    switch (c.state) {
      case State::Fresh:
        break;
      case State::Connecting:
        ASSERT_EQ(client.socket->Connect(), SocketStatus::Ok);
        break;
      case State::Connected:
        ASSERT_NE(Establish(client), nullptr);
        break;
      case State::ClosedByPeer: {
        QTcpSocket* peer = Establish(client);
        ASSERT_NE(peer, nullptr);
        peer->disconnectFromHost();
        ASSERT_TRUE(WaitFor([&] { return client.events.closed == 1; }));
        break;
      }
      case State::AlreadyClosed:
        ASSERT_NE(Establish(client), nullptr);
        client.socket->Close();
        break;
      case State::Refused:
        client.socket->SetRemotePort(RefusingPort());
        ASSERT_EQ(client.socket->Connect(), SocketStatus::Ok);
        // Gives the refusal time to arrive before the port is set back, without asserting on it.
        Pump();
        client.socket->SetRemotePort(Port());
        break;
    }
    const int closedBefore = client.events.closed;
    const int connectedBefore = client.events.connected;
    client.socket->Close();
    // Connect right after Close must return Ok from every state; the unchanged closed count shows
    // that Close raised no notification.
    ASSERT_EQ(client.socket->Connect(), SocketStatus::Ok);
    ASSERT_TRUE(WaitFor([&] { return client.events.connected == connectedBefore + 1; }));
    Pump();
    EXPECT_EQ(client.events.connected, connectedBefore + 1);
    EXPECT_EQ(client.events.closed, closedBefore);
    while (server_.hasPendingConnections()) server_.nextPendingConnection()->abort();
  }
}

TEST_F(QtSocketTest, OwnerMayDestroySocketInsideItsNotification) {
  enum class Event { Connected, Data, Closed };
  struct Case {
    const char* name;
    Event event;
    int notifications;  // including the one the socket was destroyed in
  };
  // Expected counts: the connected case has only the connected notification; the data case has
  // connected and data; the closed case has connected, data and closed, because the peer writes
  // before it disconnects.
  const Case cases[] = {
      {"connected", Event::Connected, 1}, {"data", Event::Data, 2}, {"closed", Event::Closed, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_unique<Client>(Port());
    Recorder& events = client->events;
    bool destroyed = false;
    const auto destroy = [&] {
      client->socket.reset();
      destroyed = true;
    };
    if (c.event == Event::Connected) events.onConnected = destroy;
    if (c.event == Event::Data) events.onData = destroy;
    if (c.event == Event::Closed) events.onClosed = destroy;
    ASSERT_EQ(client->socket->Connect(), SocketStatus::Ok);
    ASSERT_TRUE(WaitFor([&] { return server_.hasPendingConnections(); }));
    QTcpSocket* peer = server_.nextPendingConnection();
    ASSERT_TRUE(WaitFor([&] { return events.connected == 1; }));
    if (c.event != Event::Connected) peer->write("+OK one\r\n");
    if (c.event == Event::Closed) peer->disconnectFromHost();
    ASSERT_TRUE(WaitFor([&] { return destroyed; }));
    // If the peer still sees a live connection, writing more and waiting for the close shows that
    // destroying the socket closed it and that nothing more is reported.
    if (peer->state() == QAbstractSocket::ConnectedState) {
      peer->write("+OK two\r\n");
      // Destroying the socket closed the connection.
      (void)ReadUntilClosed(peer);
    }
    Pump();
    EXPECT_EQ(events.Notifications(), c.notifications);
  }
}

// Counts ticks; onTick lets a test act inside a tick.
struct Ticker final : platform::ITimerEvents {
  int ticks = 0;
  std::function<void()> onTick;
  void TimerTick() override {
    ++ticks;
    if (onTick) onTick();
  }
};

// timer_ is declared after ticker_, so the timer is destroyed first and never ticks into a
// destroyed Ticker.
class QtTimerTest : public ::testing::Test {
 protected:
  QtTimerTest() {
    EnsureApp();
    timer_->SetEvents(&ticker_);
  }
  Ticker ticker_;
  std::unique_ptr<platform::ITimer> timer_ = Factory().CreateTimer();
};

TEST_F(QtTimerTest, TicksWhileEnabledAndStopsWhenDisabledInsideTick) {
  timer_->SetInterval(10);
  ticker_.onTick = [&] {
    // Disables the timer from inside the third tick; the later Pump shows no fourth tick comes.
    if (ticker_.ticks == 3) timer_->SetEnabled(false);
  };
  timer_->SetEnabled(true);
  EXPECT_TRUE(timer_->Enabled());
  ASSERT_TRUE(WaitFor([&] { return ticker_.ticks >= 3; }));
  Pump(100);
  EXPECT_EQ(ticker_.ticks, 3);
  EXPECT_FALSE(timer_->Enabled());

  ticker_.onTick = nullptr;
  // Enabling again resumes ticking from 3 up to at least 5; disabling from outside a tick stops it
  // just as well.
  timer_->SetEnabled(true);
  ASSERT_TRUE(WaitFor([&] { return ticker_.ticks >= 5; }));
  timer_->SetEnabled(false);
  const int stoppedAt = ticker_.ticks;
  Pump(100);
  EXPECT_EQ(ticker_.ticks, stoppedAt);
}

TEST_F(QtTimerTest, DoesNotTickUnlessEnabledWithAnInterval) {
  struct Case {
    const char* name;
    std::int32_t interval;
    bool enabled;
  };
  // Neither a disabled timer nor a zero or negative interval ticks, yet Enabled still reports the
  // state that was asked for.
  const Case cases[] = {
      {"interval but disabled", 10, false},
      {"enabled without interval", 0, true},
      {"enabled with negative interval", -5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ticker_.ticks = 0;
    timer_->SetInterval(c.interval);
    timer_->SetEnabled(c.enabled);
    EXPECT_EQ(timer_->Enabled(), c.enabled);
    Pump(100);
    EXPECT_EQ(ticker_.ticks, 0);
    timer_->SetEnabled(false);
  }
}

TEST_F(QtTimerTest, NeverTicksBeforeAWholeInterval) {
  // Each tick comes at least one interval after the start or the tick before; lateness is
  // the event loop's and is not asserted.
  using Clock = std::chrono::steady_clock;
  constexpr int kIntervalMs = 100;
  std::vector<Clock::duration> gaps;
  Clock::time_point last = Clock::now();
  ticker_.onTick = [&] {
    const auto now = Clock::now();
    gaps.push_back(now - last);
    last = now;
    if (gaps.size() == 3) {  // restarting begins a whole interval again
      timer_->SetEnabled(false);
      timer_->SetEnabled(true);
    }
  };
  timer_->SetInterval(kIntervalMs);
  // Resets the start just before enabling, so the first gap is measured from the start.
  last = Clock::now();
  timer_->SetEnabled(true);
  // Fifteen gaps of at least 100 ms each take at least 1.5 s, within kWaitMs.
  ASSERT_TRUE(WaitFor([&] { return gaps.size() >= 15; }));
  timer_->SetEnabled(false);
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    SCOPED_TRACE("tick " + std::to_string(i + 1));
    EXPECT_GE(gaps[i], std::chrono::milliseconds(kIntervalMs));
  }
}

TEST_F(QtTimerTest, OwnerMayDestroyTimerInsideTick) {
  // Destroys the timer inside its first tick; the Pump afterwards shows no second tick comes.
  ticker_.onTick = [&] { timer_.reset(); };
  timer_->SetInterval(10);
  timer_->SetEnabled(true);
  ASSERT_TRUE(WaitFor([&] { return ticker_.ticks >= 1; }));
  Pump(100);
  EXPECT_EQ(ticker_.ticks, 1);
}

}  // namespace
