// SPDX-License-Identifier: MIT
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

#include "tests/integration/Isolated.h"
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

TEST(Loopback, RefusedConnectionIsReportedAtOnce) {
  int port = 0;
  {
    QTcpServer probe;  // a port nothing listens on any more
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    port = probe.serverPort();
  }
  Host host;
  Account(host, port);
  host.Call("PopConnect");
  // Said by the socket, not by the 5 s time-out of the attempt, which would say it otherwise.
  ASSERT_TRUE(host.WaitFor("Error(", 1, 8000));
  host.Pump(300);
  EXPECT_EQ(host.Take(), (std::vector<std::string>{"Error(\"Connection refused\")"}));
  // The attempt is closed: a new one is accepted.
  host.Call("PopConnect");
  host.Call("CloseConnection");
  EXPECT_EQ(host.Take(), std::vector<std::string>{});
}

// Run only where no route leaves the machine (ctest runs it in a network namespace of its
// own): resolving the name then never reaches a DNS server.
TEST(IsolatedLoopback, UnknownHostIsReportedAtOnce) {
  if (!test::NoRouteLeavesTheMachine()) GTEST_SKIP() << "needs a network namespace without routes";
  Host host;
  Account(host, 110);
  host.Set("PopServer", Variant::String("mail.invalid"));  // RFC 6761: never resolves
  (void)host.Take();
  host.Call("PopConnect");
  ASSERT_TRUE(host.WaitFor("Error(", 1, 8000));
  host.Pump(300);
  EXPECT_EQ(host.Take(), (std::vector<std::string>{"Error(\"Host not found\")"}));
  host.Call("CloseConnection");
  EXPECT_EQ(host.Take(), (std::vector<std::string>{"Error(\"Not Connected\")"}));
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

using mirvo::testing::ScriptStep;

constexpr std::size_t kToTheEnd = std::string::npos;

// Replays a script with the real socket against the peer. The host acts once the events it
// reacts to have come; the server answers once it has received what it answers.
class LiveScript {
 public:
  LiveScript(Host& host, Peer& peer, std::vector<ScriptStep> steps)
      : host_(host), peer_(peer), steps_(std::move(steps)) {
    for (const ScriptStep& step : steps_) {
      if (step.kind != ScriptStep::Expect) continue;
      if (step.text.starts_with("sent ")) {
        wire += Sent(step);
      } else if (!step.text.starts_with("dropped ") && step.text != "close" &&
                 !step.text.starts_with("connect ")) {
        events.push_back(step.text);  // "connect", "close" and drops are the fake socket's
      }
    }
  }

  // Runs the steps; the server's bytes go whole or one byte per write. With `endAfter`, the
  // server ends the connection (`reset`: with a reset) once it has sent that many bytes and
  // the control has done what it does before the next one; the run stops there.
  void Run(bool bytewise, std::size_t endAfter = kToTheEnd, bool reset = false) {
    std::string wireSoFar;
    std::size_t eventsSoFar = 0;
    std::size_t sent = 0;
    for (const ScriptStep& step : steps_) {
      if (step.kind == ScriptStep::Expect) {
        if (step.text.starts_with("sent ")) {
          wireSoFar += Sent(step);
        } else if (eventsSoFar < events.size() && step.text == events[eventsSoFar]) {
          ++eventsSoFar;
        }
      } else if (step.kind == ScriptStep::Host) {
        ASSERT_TRUE(EventsArrived(eventsSoFar));
        Call(step.text);
      } else if (step.kind == ScriptStep::Server) {
        ASSERT_TRUE(peer_.Received(host_, wireSoFar)) << peer_.All();
        if (sent == endAfter) return End(reset);
        const std::string_view bytes =
            std::string_view(step.text).substr(0, endAfter - std::min(endAfter, sent));
        if (bytewise) {
          for (const char byte : bytes) {
            peer_.Send(std::string_view(&byte, 1));
            host_.Pump(1);
          }
        } else {
          peer_.Send(bytes);
        }
        sent += bytes.size();
        if (sent == endAfter && bytes.size() < step.text.size()) return End(reset);
      } else if (step.text == "close" || step.text == "reset") {
        ASSERT_TRUE(peer_.Received(host_, wireSoFar)) << peer_.All();
        ASSERT_TRUE(EventsArrived(eventsSoFar));
        End(step.text == "reset");
      } else if (step.text == "silence") {
        host_.Pump(kReplyTimeOutMs + 300);
      }
    }
    ASSERT_TRUE(EventsArrived(events.size()));
    ASSERT_TRUE(peer_.Received(host_, wire)) << peer_.All();
    if (sent == endAfter) End(reset);
  }

  static constexpr int kReplyTimeOutMs = 1000;
  std::vector<std::string> events;  // expected, but for ReceiveMeter
  std::string wire;                 // what the control must send, all connections together

 private:
  static std::string Sent(const ScriptStep& step) {
    return automate::ParseLiteral(step.text.substr(5)).value.AsString();
  }
  bool EventsArrived(std::size_t count) {
    return host_.RunUntil([&] {
      return static_cast<std::size_t>(std::count_if(
                 host_.lines.begin(), host_.lines.end(),
                 [](const std::string& l) { return !l.starts_with("ReceiveMeter("); })) >= count;
    });
  }
  void Call(const std::string& call) {
    int type = 0;
    int param = 0;
    if (call == "PopConnect") {
      host_.Call("PopConnect");
      ASSERT_TRUE(peer_.Accept(host_));
    } else if (call == "CloseConnection") {
      host_.Call("CloseConnection");
    } else if (std::sscanf(call.c_str(), "Command %d %d", &type, &param) >= 1) {
      host_.Call("Command", {Variant::Long(type), Variant::Long(param)});
    }
  }
  void End(bool reset) { reset ? peer_.Reset() : peer_.Close(); }

  Host& host_;
  Peer& peer_;
  std::vector<ScriptStep> steps_;
};

void Account(Host& host, Peer& peer) {
  Account(host, peer.Port());
  host.Set("ReplyTimeOut", Variant::Long(LiveScript::kReplyTimeOutMs));
  (void)host.Take();
}

// Rows of the scenario table with the real socket and a real peer: the same events, and the
// control's lines on the wire.
TEST(Loopback, ScenarioRows) {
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
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Peer peer;
    Host host;
    Account(host, peer);
    LiveScript script(host, peer, mirvo::testing::ParseScript(row.script));
    script.Run(row.bytewise);
    host.Pump(100);
    EXPECT_EQ(peer.All(), script.wire);
    EXPECT_EQ(host.TakeEvents(), script.events);
  }
}

// The server closes, or resets, the connection after every byte of three sessions: the
// control reports the loss (also of a session left idle), reports nothing of a reply cut
// short, and is closed.
TEST(Loopback, CloseAndResetAtEveryByte) {
  using namespace mirvo::testing::scripts;
  const std::pair<const char*, std::string> sessions[] = {
      {"login", kLogin}, {"LIST", kLogin + kList}, {"RETR", kLogin + kRetrMultipart}};
  const std::string lost = "Error(\"Connection closed by server\")";
  for (const auto& [name, text] : sessions) {
    const auto steps = mirvo::testing::ParseScript(text);
    const std::size_t total = mirvo::testing::ServerBytes(steps).size();
    for (const bool reset : {false, true}) {
      // A reset may overtake the bytes before it, so after the whole session it may or may
      // not have come in first; that case is left out.
      for (std::size_t k = 0; k < total + (reset ? 0 : 1); ++k) {
        SCOPED_TRACE(std::string(name) + (reset ? ", reset" : ", close") + " after byte " +
                     std::to_string(k));
        Peer peer;
        Host host;
        Account(host, peer);
        LiveScript script(host, peer, steps);
        script.Run(false, k, reset);
        if (k == 0 && reset) {
          // The reset may come before the socket has told the control it is connected; the
          // attempt then fails as a refused one does, at once.
          ASSERT_TRUE(host.WaitFor("Error(", 1, 8000));
          if (host.lines.back() != lost) {
            EXPECT_TRUE(host.lines.back().starts_with("Error(\"Connection ")) << host.lines.back();
            continue;
          }
        } else {
          ASSERT_TRUE(host.WaitFor(lost));
        }
        host.Call("Command", {Variant::Long(0)});
        std::vector<std::string> got = host.TakeEvents();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "Error(\"Not Connect\")") << "closed";
        got.pop_back();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), lost);
        got.pop_back();
        ASSERT_LE(got.size(), script.events.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), script.events.begin()))
            << "the events before the loss are those of the replies that came whole";
        if (k < total) {
          EXPECT_TRUE(std::none_of(got.begin(), got.end(), [](const std::string& e) {
            return e.starts_with("MailMessage");
          }));
        } else {
          EXPECT_EQ(got, script.events);
        }
        EXPECT_TRUE(script.wire.starts_with(peer.All())) << peer.All();
      }
    }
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
