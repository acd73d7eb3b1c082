// The control with its real socket against a scripted peer on loopback: what goes on the
// wire, and how the control follows the peer.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tests/integration/LiveHost.h"
#include "tests/unit/ServerScript.h"
#include "tools/automate/Literal.h"

namespace live {
namespace {

using platform::Variant;

// One accepted connection; collects what the control sends.
class Peer {
 public:
  Peer() { EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0)); }
  int Port() const { return server_.serverPort(); }

  bool Accept(Host& host) {
    if (!host.RunUntil([&] { return server_.hasPendingConnections(); })) return false;
    socket_.reset(server_.nextPendingConnection());
    return true;
  }
  // Waits until the control has sent `text` (in all, since the connection opened).
  bool Received(Host& host, const std::string& text) {
    return host.RunUntil([&] {
      if (socket_->bytesAvailable()) received_ += socket_->readAll().toStdString();
      return received_ == text;
    });
  }
  void Send(std::string_view text) {
    socket_->write(text.data(), static_cast<qint64>(text.size()));
    socket_->flush();
  }
  bool Disconnected(Host& host) {
    return host.RunUntil([&] {
      if (socket_->bytesAvailable()) received_ += socket_->readAll().toStdString();
      return socket_->state() == QAbstractSocket::UnconnectedState;
    });
  }
  void Close() { socket_->disconnectFromHost(); }
  // Ends the connection with a reset instead of a close.
  void Reset() {
    const linger hard{1, 0};
    (void)setsockopt(static_cast<int>(socket_->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard,
                     sizeof hard);
    socket_->abort();
  }
  const std::string& All() const { return received_; }

 private:
  QTcpServer server_;
  std::unique_ptr<QTcpSocket> socket_;
  std::string received_;
};

// The server's side of a login: each reply goes out after the line it answers.
[[nodiscard]] bool ServeLogin(Host& host, Peer& peer, std::string_view greeting = "+OK\r\n") {
  if (!peer.Accept(host)) return false;
  peer.Send(greeting);
  if (!peer.Received(host, "USER alice\r\n")) return false;
  peer.Send("+OK\r\n");
  if (!peer.Received(host, "USER alice\r\nPASS secret\r\n")) return false;
  peer.Send("+OK Logged in.\r\n");
  return host.WaitFor("PopMessage(");
}

void Account(Host& host, int port) {
  host.Set("User", Variant::String("alice"));
  host.Set("Password", Variant::String("secret"));
  host.Set("PopServer", Variant::String("127.0.0.1"));
  host.Set("PopPort", Variant::Long(port));
  (void)host.Take();
}

TEST(Loopback, ConversationOnTheWire) {
  Peer peer;
  Host host;
  Account(host, peer.Port());
  EXPECT_EQ(automate::FormatValue(host.Call("PopConnect")), "False");
  ASSERT_TRUE(peer.Accept(host));
  host.Pump(100);
  EXPECT_EQ(peer.All(), "") << "nothing goes out before the greeting";
  peer.Send("+OK hello\r\n");
  ASSERT_TRUE(peer.Received(host, "USER alice\r\n")) << peer.All();
  peer.Send("+OK\r\n");
  ASSERT_TRUE(peer.Received(host, "USER alice\r\nPASS secret\r\n")) << peer.All();
  peer.Send("+OK Logged in.\r\n");
  ASSERT_TRUE(host.WaitFor("PopMessage("));

  host.Call("Command", {Variant::Long(1), Variant::String("7")});
  ASSERT_TRUE(peer.Received(host, "USER alice\r\nPASS secret\r\nRETR 7\r\n")) << peer.All();
  peer.Send("-ERR no such message\r\n");
  ASSERT_TRUE(host.WaitFor("Error("));
  host.Call("Command", {Variant::Long(2)});
  ASSERT_TRUE(peer.Received(host, "USER alice\r\nPASS secret\r\nRETR 7\r\nLIST\r\n"));
  peer.Send("+OK\r\n1 10\r\n.\r\n");
  ASSERT_TRUE(host.WaitFor("PopMessage(\"LIST\""));

  host.Call("CloseConnection");
  ASSERT_TRUE(peer.Disconnected(host));
  EXPECT_EQ(peer.All(), "USER alice\r\nPASS secret\r\nRETR 7\r\nLIST\r\nQUIT\r\n");
  EXPECT_EQ(host.Take(), (std::vector<std::string>{
                             "PopMessage(\"Connected \", -1, -1)",
                             "ReceiveMeter(22)",
                             "Error(\"-ERR no such message\\r\\n\")",
                             "PopMessage(\"LIST\", 1, 10)",
                         }));
}

TEST(Loopback, ServerCloseIsFollowedQuietly) {
  Peer peer;
  Host host;
  Account(host, peer.Port());
  host.Call("PopConnect");
  ASSERT_TRUE(ServeLogin(host, peer));
  host.Call("Command", {Variant::Long(4)});
  peer.Send("+OK Bye\r\n");
  ASSERT_TRUE(host.WaitFor("PopMessage(\"+OK Bye"));
  peer.Close();
  ASSERT_TRUE(peer.Disconnected(host));
  host.Pump(200);
  (void)host.Take();
  // Closed now: a command is refused, and closing again reports that nothing is open.
  host.Call("Command", {Variant::Long(0)});
  host.Call("CloseConnection");
  EXPECT_EQ(host.Take(),
            (std::vector<std::string>{"Error(\"Not Connect\")", "Error(\"Not Connected\")"}));
}

TEST(Loopback, RefusedConnectionTimesOut) {
  int port = 0;
  {
    QTcpServer probe;  // a port nothing listens on any more
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    port = probe.serverPort();
  }
  Host host;
  Account(host, port);
  const auto start = std::chrono::steady_clock::now();
  host.Call("PopConnect");
  ASSERT_TRUE(host.WaitFor("Error(", 1, 8000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000))
      << "the time-out never comes early";
  host.Pump(300);
  EXPECT_EQ(host.Take(), (std::vector<std::string>{"Error(\"Connection timed out\")"}));
  // The attempt is closed: a new one is accepted.
  host.Call("PopConnect");
  host.Call("CloseConnection");
  EXPECT_EQ(host.Take(), std::vector<std::string>{});
}

TEST(Loopback, DestroyingAConnectedControlSendsQuit) {
  Peer peer;
  auto host = std::make_unique<Host>();
  Account(*host, peer.Port());
  host->Call("PopConnect");
  ASSERT_TRUE(ServeLogin(*host, peer));
  host->Destroy();
  ASSERT_TRUE(peer.Disconnected(*host));
  EXPECT_EQ(peer.All(), "USER alice\r\nPASS secret\r\nQUIT\r\n");
}

// Rows of the scenario table with the real socket and a real peer: the same events, and the
// control's lines on the wire; the server's bytes go whole or one byte per write.
TEST(Loopback, ScenarioRows) {
  using namespace mirvo::testing;
  using namespace mirvo::testing::scripts;
  struct Row {
    const char* name;
    std::string script;
    bool bytewise;
  };
  const Row rows[] = {
      {"login, STAT, QUIT and the server's close",
       kLogin + kStat + "> Command 4\nC QUIT\nS +OK bye\nPopMessage(\"+OK bye\\r\\n\", 0, 0)\n" +
           "! close\nD QUIT\nclose\n",
       false},
      {"RETR of a multipart message, a byte a write", kLogin + kRetrMultipart, true},
      {"UIDL, CAPA, NOOP, RSET and TOP, a byte a write", kLogin + kExtensions, true},
      {"a reset during RETR, then a new connection",
       kLogin + "> Command 1 1\nC RETR 1\nS +OK\nS From: a\n! reset\n"
                "Error(\"Connection closed by server\")\n" + kLogin + kStat,
       false},
      {"a close during LIST", kLogin + "> Command 2\nC LIST\nS +OK\nS 1 2\n! close\n"
                                       "Error(\"Connection closed by server\")\n",
       false},
      {"an SMTP banner gets no password",
       kConnect + "S 220 mail.example.com ESMTP\nError(\"220 mail.example.com ESMTP\\r\\n\")\n" +
           kClosed,
       false},
      {"a server silent after USER",
       kConnect + kGreeting + "! silence\nError(\"Server not responding\")\n" + kClosed, false},
  };
  constexpr int kReplyTimeOutMs = 1000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto steps = ParseScript(row.script);
    std::vector<std::string> events;
    std::string wire;  // what the control must have sent, all connections together
    for (const ScriptStep& step : steps) {
      if (step.kind != ScriptStep::Expect) continue;
      if (step.text.starts_with("sent ")) {
        wire += automate::ParseLiteral(step.text.substr(5)).value.AsString();
      } else if (!step.text.starts_with("dropped ") && step.text != "close" &&
                 !step.text.starts_with("connect ")) {
        events.push_back(step.text);
      }
    }
    Peer peer;
    Host host;
    Account(host, peer.Port());
    host.Set("ReplyTimeOut", Variant::Long(kReplyTimeOutMs));
    (void)host.Take();
    std::string wireSoFar;
    std::size_t eventsSoFar = 0;
    auto eventsArrived = [&] {
      return host.RunUntil([&] {
        return std::count_if(host.lines.begin(), host.lines.end(), [](const std::string& l) {
                 return !l.starts_with("ReceiveMeter(");
               }) >= static_cast<std::ptrdiff_t>(eventsSoFar);
      });
    };
    for (const ScriptStep& step : steps) {
      if (step.kind == ScriptStep::Expect) {
        if (step.text.starts_with("sent ")) {
          wireSoFar += automate::ParseLiteral(step.text.substr(5)).value.AsString();
        } else if (eventsSoFar < events.size() && step.text == events[eventsSoFar]) {
          ++eventsSoFar;
        }
      } else if (step.kind == ScriptStep::Host) {
        // The host acts once what it reacts to has been reported.
        ASSERT_TRUE(eventsArrived());
        int type = 0;
        int param = 0;
        if (step.text == "PopConnect") {
          host.Call("PopConnect");
          ASSERT_TRUE(peer.Accept(host));
        } else if (step.text == "CloseConnection") {
          host.Call("CloseConnection");
        } else if (std::sscanf(step.text.c_str(), "Command %d %d", &type, &param) >= 1) {
          host.Call("Command", {Variant::Long(type), Variant::Long(param)});
        }
      } else if (step.kind == ScriptStep::Server) {
        // The server answers only what it has been sent.
        ASSERT_TRUE(peer.Received(host, wireSoFar)) << peer.All();
        if (row.bytewise) {
          for (const char byte : step.text) {
            peer.Send(std::string_view(&byte, 1));
            host.Pump(1);
          }
        } else {
          peer.Send(step.text);
        }
      } else if (step.text == "close" || step.text == "reset") {
        ASSERT_TRUE(peer.Received(host, wireSoFar)) << peer.All();
        ASSERT_TRUE(eventsArrived());
        step.text == "close" ? peer.Close() : peer.Reset();
      } else if (step.text == "silence") {
        host.Pump(kReplyTimeOutMs + 300);
      }
    }
    eventsSoFar = events.size();
    ASSERT_TRUE(eventsArrived());
    ASSERT_TRUE(peer.Received(host, wire)) << peer.All();
    host.Pump(100);
    EXPECT_EQ(peer.All(), wire);
    EXPECT_EQ(host.TakeEvents(), events);
  }
}

}  // namespace
}  // namespace live

int main(int argc, char** argv) {
  // The build tree's registry, where building registered the control library.
  setenv("AUTOMATION_REGISTRY", MIRVO_TEST_REGISTRY, 0);
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
