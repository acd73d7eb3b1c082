// SPDX-License-Identifier: MIT
// skarvel's command line: the connection settings it reads and puts on the control before a
// login, against a scripted peer on loopback and the private Dovecot with TLS.
#include <gtest/gtest.h>

#include <QTemporaryFile>

#include "client/Options.h"
#include "tests/gui/WindowHarness.h"
#include "tests/integration/LiveHost.h"

namespace gui {
namespace {

// Holds either the parsed options or, when parsing fails, the message that ParseOptions wrote.
struct Parsed {
  std::optional<skarvel::Options> options;
  std::string error;
};

Parsed Parse(std::vector<std::string> args) {
  // ParseOptions gets an argc/argv pair, so a program name is placed first just as a real command
  // line would have it.
  args.insert(args.begin(), "skarvel");
  std::vector<char*> argv;
  // The pointers come from the strings of the local copy `args`, which outlive the parse call
  // below.
  for (std::string& a : args) argv.push_back(a.data());
  Parsed out;
  // The arguments outlive nothing here but the parse, so only the values are compared.
  out.options = skarvel::ParseOptions(static_cast<int>(argv.size()), argv.data(), out.error);
  if (out.options) out.options->rest.clear();
  return out;
}

// Each case either expects the parse to fail with exactly the given message, or to succeed with
// these four values; a flag that is not given leaves its value empty.
TEST(SkarvelOptions, ConnectionSettingsAndTheirBadValues) {
  // The file exists and opens, and the "all four" case shows that the parser accepts it as the
  // trusted-certificate file.
  QTemporaryFile pem;
  ASSERT_TRUE(pem.open());
  const std::string file = pem.fileName().toStdString();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;  // nullptr: accepted
    std::optional<std::int32_t> port;
    std::optional<std::int16_t> security;
    std::optional<std::string> trusted;
    std::optional<std::int16_t> auth;
  };
  // Accepted ranges: security 0 to 2, auth method 0 to 9, port 1 to 65535. The whole argument must
  // be the number, so "1 " fails, a word fails, and an empty value fails; a flag at the end with
  // no value gets its own message.
  const Case cases[] = {
      {"nothing", {}, nullptr, {}, {}, {}, {}},
      {"all four", {"--pop-port", "995", "--security", "2", "--trusted-certificates", file,
                    "--auth-method", "1"},
       nullptr, 995, 2, file, 1},
      {"STLS with XOAUTH2", {"--security", "1", "--auth-method", "2"}, nullptr, {}, 1, {}, 2},
      {"none, USER/PASS", {"--security", "0", "--auth-method", "0"}, nullptr, {}, 0, {}, 0},
      {"TLS, the strongest offered", {"--security", "2", "--auth-method", "9"}, nullptr, {}, 2, {},
       9},
      {"security 3", {"--security", "3"},
       "--security needs 0 (none), 1 (STLS) or 2 (TLS from the first byte), not \"3\"", {}, {},
       {}, {}},
      {"security -1", {"--security", "-1"},
       "--security needs 0 (none), 1 (STLS) or 2 (TLS from the first byte), not \"-1\"", {}, {},
       {}, {}},
      {"security as a word", {"--security", "tls"},
       "--security needs 0 (none), 1 (STLS) or 2 (TLS from the first byte), not \"tls\"", {},
       {}, {}, {}},
      {"security with a trailing blank", {"--security", "1 "},
       "--security needs 0 (none), 1 (STLS) or 2 (TLS from the first byte), not \"1 \"", {}, {},
       {}, {}},
      {"auth method 10", {"--auth-method", "10"},
       "--auth-method needs a login method from 0 to 9, not \"10\"", {},
       {}, {}, {}},
      {"auth method empty", {"--auth-method", ""},
       "--auth-method needs a login method from 0 to 9, not \"\"", {},
       {}, {}, {}},
      {"a certificate file that is not there", {"--trusted-certificates", "/nonexistent/ca.pem"},
       "--trusted-certificates needs a readable PEM file, not \"/nonexistent/ca.pem\"", {}, {},
       {}, {}},
      {"a folder for certificates", {"--trusted-certificates", "/"},
       "--trusted-certificates needs a readable PEM file, not \"/\"", {}, {}, {}, {}},
      {"port 0", {"--pop-port", "0"},
       "--pop-port needs a port number from 1 to 65535, not \"0\"", {}, {}, {}, {}},
      {"a value missing", {"--pop-port", "110", "--security"}, "--security needs a value", {},
       {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = Parse(c.args);
    // On a bad value no options come back, and the message must match word for word, quotes around
    // the offending value included.
    if (c.error) {
      EXPECT_FALSE(p.options);
      EXPECT_EQ(p.error, c.error);
      continue;
    }
    // If an accepted case is refused, the parser's message is printed with the failure.
    ASSERT_TRUE(p.options) << p.error;
    EXPECT_EQ(p.options->popPort, c.port);
    EXPECT_EQ(p.options->security, c.security);
    EXPECT_EQ(p.options->trustedCertificates, c.trusted);
    EXPECT_EQ(p.options->authMethod, c.auth);
  }
}

// Parses `args`, puts them on the window's control, types the account and clicks Connect.
void ConnectWith(Window& w, std::vector<std::string> args, const QString& server,
                 const QString& user, const QString& password) {
  // The same argv building as Parse, but here a failed parse stops the helper, since a window
  // cannot be driven without options.
  args.insert(args.begin(), "skarvel");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  std::string error;
  const std::optional<skarvel::Options> options =
      skarvel::ParseOptions(static_cast<int>(argv.size()), argv.data(), error);
  ASSERT_TRUE(options) << error;
  // The options go onto the control before any field is filled in or Connect is clicked, so the
  // login that follows uses the port, security and method given.
  ASSERT_EQ(skarvel::ApplyOptions(*options, w.Frm().Pop3Mail1()), platform::S_OK);
  w.Get<QLineEdit>("TextName")->setText(user);
  w.Get<QLineEdit>("TextPass")->setText(password);
  w.Get<QLineEdit>("TextPopServer")->setText(server);
  // Command1 is Connect; the login runs with the three fields just set.
  w.Click("Command1");
}

TEST(SkarvelOptions, TheAuthMethodIsTheOneTheLoginUses) {
  ScriptedPeer peer;
  // PLAIN's message for alice / secret: NUL alice NUL secret, in base64.
  peer.On("AUTH PLAIN AGFsaWNlAHNlY3JldA==", "+OK Logged in.\r\n");
  Window w;
  ConnectWith(w, {"--pop-port", std::to_string(peer.Port()), "--auth-method", "1"},
              "127.0.0.1", "alice", "secret");
  // The first row in List2 shows that the login has finished.
  ASSERT_TRUE(RunUntil([&] { return w.List2()->count() == 1; }));
  EXPECT_EQ(w.Rows(w.List2())[0], "MSG :Connected   Number: -1  Size: -1");
  // The peer's only recorded line is the AUTH PLAIN command, which shows that auth method 1 logs
  // in with PLAIN and that its message is built from the typed user and password.
  EXPECT_EQ(peer.Lines(), std::vector<std::string>{"AUTH PLAIN AGFsaWNlAHNlY3JldA=="});
}

// Used as the RunUntil limit for each Dovecot login.
constexpr int Slow = 30000;  // the first session of a fresh mailbox builds its indexes

TEST(DovecotSkarvelOptions, TheWindowLogsInOverTls) {
  live::Dovecot server;
  ASSERT_TRUE(live::ReadDovecot(server)) << "the Dovecot fixture did not start";
  // Every case below needs the fixture's TLS port, so a fixture without TLS stops the test here.
  ASSERT_NE(server.tlsPort, 0) << "the Dovecot fixture runs without TLS";
  const std::string ca = server.dir + "/tls/ca.pem";
  const std::string port = std::to_string(server.port);
  const std::string tlsPort = std::to_string(server.tlsPort);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* server;
    const char* row;  // the first row, or its start
  };
  // TLS from the first byte goes to the TLS port, while STLS starts on the plain port. Without
  // --trusted-certificates, the certificate from the fixture's own CA is refused and the first row
  // is the error.
  const Case cases[] = {
      {"TLS from the first byte, USER/PASS",
       {"--pop-port", tlsPort, "--security", "2", "--trusted-certificates", ca}, "localhost",
       "MSG :Connected   Number: -1  Size: -1"},
      {"STLS, SASL PLAIN",
       {"--pop-port", port, "--security", "1", "--trusted-certificates", ca, "--auth-method",
        "1"},
       "127.0.0.1", "MSG :Connected   Number: -1  Size: -1"},
      {"TLS without the private authority",
       {"--pop-port", tlsPort, "--security", "2"}, "localhost",
       "ERR: Certificate not trusted: issuer not trusted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    ConnectWith(w, c.args, c.server, "alice", "secret");
    ASSERT_TRUE(RunUntil([&] { return w.List2()->count() >= 1; }, Slow));
    EXPECT_EQ(w.Rows(w.List2())[0], c.row);
    // rfind with position 0 is a prefix test. STAT is sent only after a login that succeeded, and
    // its row must follow the login row.
    if (std::string(c.row).rfind("MSG :", 0) == 0) {
      w.Click("Command3");
      ASSERT_TRUE(RunUntil([&] { return w.List2()->count() == 2; }));
      EXPECT_EQ(w.Rows(w.List2())[1].rfind("MSG :STAT  Number: ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace gui
