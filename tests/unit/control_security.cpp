// SPDX-License-Identifier: MIT
// Secure connections and SASL logins through the in-memory harness: STLS, TLS from the first
// byte, certificate and handshake failures, the property checks, AUTH PLAIN and XOAUTH2.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "control/Sasl.h"
#include "tests/unit/ControlHarness.h"

namespace mirvo::testing {
namespace {

using platform::TlsFailure;
using platform::TrustStatus;

// Tests on the ControlTest fixture, which provides control, t, socket(), timer() and replyTimer().
// In these tests timer() is the one bounding the connect and the TLS handshake.
class SecurityTest : public ControlTest {
 protected:
  // An account on the scripted server, with the given protection and login.
  void Account(std::int16_t security, std::int16_t authMethod, std::string password = "secret") {
    // Sets every property the connection reads: port 995 for implicit TLS, 110 otherwise. ca.pem
    // is registered as a trust file the fake socket accepts, so PopConnect's check of
    // TrustedCertificates passes. The clear keeps the setup out of the transcript.
    control->User("alice");
    control->Password(std::move(password));
    control->PopServer("127.0.0.1");
    control->PopPort(security == SecurityImplicit ? 995 : 110);
    control->Security(security);
    control->AuthMethod(authMethod);
    control->TrustedCertificates("ca.pem");
    socket().trustFiles["ca.pem"] = TrustStatus::Ok;
    t.Clear();
  }

  // Connect, greeting, STLS accepted, handshake done: the credentials come next.
  void UpToCredentials() {
    // Drives an STLS account to the point where the handshake has just finished and the
    // credentials go out. It relies on Account having set SecurityStls, and it leaves the sends in
    // the transcript for the caller to compare.
    control->PopConnect();
    socket().Accept();
    socket().Arrive("+OK ready\r\n");
    socket().Arrive("+OK Begin TLS\r\n");
    socket().Handshake();
  }
};

TEST_F(SecurityTest, StlsComesBeforeAnyCredential) {
  Account(SecurityStls, AuthUserPass);
  control->PopConnect();
  socket().Accept();
  // Nothing is sent before the greeting. The greeting's answer is STLS, not USER, so no credential
  // leaves before TLS starts.
  ExpectTranscript("connect 127.0.0.1:110\n");
  socket().Arrive("+OK ready\r\n");
  ExpectTranscript("sent \"STLS\\r\\n\"\n");
  socket().Arrive("+OK Begin TLS\r\n");
  ExpectTranscript("start tls\n");
  EXPECT_TRUE(timer().Enabled()) << "the handshake is bounded by the connect time-out";
  socket().Handshake();
  EXPECT_FALSE(timer().Enabled());
  ExpectTranscript("sent \"USER alice\\r\\n\"\n");
  socket().Arrive("+OK\r\n");
  socket().Arrive("+OK Logged in.\r\n");
  ExpectTranscript("sent \"PASS secret\\r\\n\"\nPopMessage(\"Connected \", -1, -1)\n");
  // Ready comes only after the reply to PASS.
  EXPECT_EQ(PopState.ConnState, Ready);
}

TEST_F(SecurityTest, ImplicitTlsWaitsForTheHandshakeThenTheGreeting) {
  Account(SecurityImplicit, AuthUserPass);
  control->PopConnect();
  // Implicit TLS starts TLS with the connect itself, and no STLS is ever sent.
  ExpectTranscript("connect tls 127.0.0.1:995\n");
  EXPECT_TRUE(timer().Enabled());
  socket().Handshake();
  EXPECT_FALSE(timer().Enabled());
  // Nothing is sent after the handshake. The control waits for the greeting before USER.
  ExpectTranscript("");
  socket().Arrive("+OK ready\r\n");
  socket().Arrive("+OK\r\n");
  socket().Arrive("+OK Logged in.\r\n");
  ExpectTranscript(
      "sent \"USER alice\\r\\n\"\nsent \"PASS secret\\r\\n\"\n"
      "PopMessage(\"Connected \", -1, -1)\n");
}

// Text a server (or anyone on the path) sends in the clear around STLS is never taken as a
// reply: not what follows "+OK" in its packet, not an early answer to STLS itself.
TEST_F(SecurityTest, PlainTextAroundStlsIsNeverAReply) {
  struct Case {
    const char* name;
    std::vector<std::string> arrivals;  // after the greeting's arrival
    const char* reply;                  // the real reply to USER, inside TLS
    std::string expected;               // what follows
  };
  const Case cases[] = {
      {"forged refusal after +OK in one packet", {"+OK Begin TLS\r\n-ERR forged\r\n"},
       "+OK\r\n", "sent \"PASS secret\\r\\n\"\n"},
      {"forged acceptance after +OK in one packet", {"+OK Begin TLS\r\n+OK forged\r\n"},
       "-ERR no such user\r\n",
       "Error(\"-ERR no such user\\r\\n\")\nsent \"QUIT\\r\\n\"\nclose\n"},
      {"forged refusal in a later packet", {"+OK Begin TLS\r\n", "-ERR forged\r\n"},
       "+OK\r\n", "sent \"PASS secret\\r\\n\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Account(SecurityStls, AuthUserPass);
    control->PopConnect();
    socket().Accept();
    socket().Arrive("+OK ready\r\n");
    // Every arrival here comes before the handshake, in the clear. The transcript must still show
    // only STLS, start tls and USER: a forged -ERR would have ended the login, and a forged +OK
    // would have been taken as USER's reply. The second case's real -ERR shows the forged +OK was
    // not taken.
    for (const auto& a : c.arrivals) socket().Arrive(a);
    socket().Handshake();
    ExpectTranscript(
        "connect 127.0.0.1:110\nsent \"STLS\\r\\n\"\nstart tls\nsent \"USER alice\\r\\n\"\n");
    // Still Authorizing, so the USER reply awaited is the one that arrives inside TLS.
    EXPECT_EQ(PopState.ConnState, Authorizing);
    socket().Arrive(c.reply);
    ExpectTranscript(c.expected);
    // Closes and clears so that the next case starts from Closed with an empty transcript.
    if (PopState.ConnState != Closed) control->CloseConnection();
    t.Clear();
  }
  // A server that answers STLS before it was sent: the answer is dropped with the greeting's
  // packet, and the real answer is awaited.
  Account(SecurityStls, AuthUserPass);
  control->PopConnect();
  socket().Accept();
  // The greeting and an STLS answer arrive in one packet. The answer is dropped with that packet,
  // so STLS goes out but TLS does not start until the answer arrives again on its own.
  socket().Arrive("+OK ready\r\n+OK Begin TLS\r\n");
  ExpectTranscript("connect 127.0.0.1:110\nsent \"STLS\\r\\n\"\n");
  socket().Arrive("+OK Begin TLS\r\n");
  ExpectTranscript("start tls\n");
}

TEST_F(SecurityTest, RefusedStlsNeverFallsBackToPlainText) {
  // Only "+OK" accepts STLS. A refusal, a continuation and "OK" without the plus all end the
  // connection.
  const char* const refusals[] = {"-ERR TLS not available\r\n", "+ go on\r\n", "OK\r\n"};
  for (const char* line : refusals) {
    SCOPED_TRACE(line);
    Account(SecurityStls, AuthPlain);
    control->PopConnect();
    socket().Accept();
    socket().Arrive("+OK ready\r\n");
    // Clears after the greeting, so only the reaction to the STLS reply is compared.
    t.Clear();
    socket().Arrive(line);
    // QUIT goes out unprotected, but no credential does, not even with AuthPlain.
    ExpectTranscript("Error(" + Quote(line) + ")\nsent \"QUIT\\r\\n\"\nclose\n");
    EXPECT_EQ(PopState.ConnState, Closed);
  }
}

TEST_F(SecurityTest, FailedHandshakesCloseWithTheirReason) {
  struct Case {
    const char* name;
    std::int16_t security;
    TlsFailure failure;
    const char* reason;
    const char* error;
  };
  // The error text is a prefix chosen by the failure kind, followed by the reason as given.
  // Certificate gives "Certificate not trusted: " and Handshake gives "TLS failed: ". Example:
  // Handshake with "wrong version number" gives "TLS failed: wrong version number".
  const Case cases[] = {
      {"STLS, untrusted issuer", SecurityStls, TlsFailure::Certificate, "issuer not trusted",
       "Certificate not trusted: issuer not trusted"},
      {"STLS, another host's certificate", SecurityStls, TlsFailure::Certificate,
       "host name mismatch", "Certificate not trusted: host name mismatch"},
      {"implicit, wrong host", SecurityImplicit, TlsFailure::Certificate, "host name mismatch",
       "Certificate not trusted: host name mismatch"},
      {"implicit, plain text server", SecurityImplicit, TlsFailure::Handshake,
       "wrong version number", "TLS failed: wrong version number"},
      {"STLS, server hangs up", SecurityStls, TlsFailure::Handshake,
       "the server closed the connection", "TLS failed: the server closed the connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Account(c.security, AuthUserPass);
    control->PopConnect();
    if (c.security == SecurityStls) {
      socket().Accept();
      socket().Arrive("+OK ready\r\n");
      socket().Arrive("+OK Begin TLS\r\n");
    }
    t.Clear();
    socket().FailHandshake(c.failure, c.reason);
    // A failed handshake sends no QUIT and drops none; only the close follows, with both timers
    // off.
    ExpectTranscript("Error(" + Quote(c.error) + ")\nclose\n");
    EXPECT_EQ(PopState.ConnState, Closed);
    EXPECT_FALSE(timer().Enabled());
    EXPECT_FALSE(replyTimer().Enabled());
    // Closed: a new attempt may start.
    control->PopConnect();
    EXPECT_EQ(PopState.ConnState, Authorizing);
    control->CloseConnection();
    t.Clear();
  }
}

TEST_F(SecurityTest, StalledHandshakeEndsAtTheConnectTimeOut) {
  for (const std::int16_t security : {SecurityStls, SecurityImplicit}) {
    SCOPED_TRACE(security);
    Account(security, AuthUserPass);
    control->PopConnect();
    if (security == SecurityStls) {
      socket().Accept();
      socket().Arrive("+OK ready\r\n");
      socket().Arrive("+OK Begin TLS\r\n");
    }
    t.Clear();
    // Fires the connect time-out while the handshake is outstanding. For STLS, the socket is first
    // accepted and STLS answered.
    timer().Fire();
    // QUIT is shown as dropped, not sent.
    ExpectTranscript("Error(\"Connection timed out\")\ndropped \"QUIT\\r\\n\"\nclose\n");
    EXPECT_EQ(PopState.ConnState, Closed);
  }
}

TEST_F(SecurityTest, PopConnectNamesTheWrongProperty) {
  struct Case {
    const char* name;
    std::int16_t security;
    std::int16_t authMethod;
    const char* trusted;
    const char* error;
  };
  // Security must lie in 0 to 2 and AuthMethod in 0 to 9. The trust file is checked even with
  // Security 0. "/nowhere/ca.pem" is not registered in trustFiles here, and notes.txt is
  // registered as holding no certificate.
  const Case cases[] = {
      {"Security too high", 3, 0, "", "Security must be 0, 1 or 2"},
      {"Security negative", -1, 0, "", "Security must be 0, 1 or 2"},
      {"AuthMethod too high", 1, 10, "", "AuthMethod must be 0 to 9"},
      {"AuthMethod negative", 0, -1, "", "AuthMethod must be 0 to 9"},
      {"trust file missing", 2, 0, "/nowhere/ca.pem",
       "TrustedCertificates names no file that can be read"},
      {"trust file without a certificate", 1, 0, "notes.txt",
       "TrustedCertificates holds no certificate"},
      {"trust file checked without TLS too", 0, 0, "/nowhere/ca.pem",
       "TrustedCertificates names no file that can be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Account(c.security, c.authMethod);
    socket().trustFiles["notes.txt"] = TrustStatus::NoCertificate;
    control->TrustedCertificates(c.trusted);
    t.Clear();
    control->PopConnect();
    // Only the error appears, with no connect line, so nothing was started.
    ExpectTranscript("Error(" + Quote(c.error) + ")\n");
    EXPECT_EQ(PopState.ConnState, Closed);
  }
}

// What PopConnect takes is what the whole connection uses: lets while it lasts are stored and
// notified, and apply to the next PopConnect. A host that turns TLS off late never sends the
// login in the clear on the connection it asked to be protected.
TEST_F(SecurityTest, TheConnectionKeepsTheSettingsOfItsPopConnect) {
  struct Case {
    const char* name;
    std::function<void(Pop3Mail&)> let;
    const char* property;
    std::string next;  // the next PopConnect's connection, through the reply to its first line
  };
  const std::string stls = "sent \"STLS\\r\\n\"\nstart tls\n";
  // Each let runs three times during the connection. Each time, "changed <property>" is notified,
  // but the transcript stays that of the original settings. next is what the following PopConnect
  // does with the changed value.
  const Case cases[] = {
      {"Security off", [](Pop3Mail& c) { c.Security(SecurityNone); }, "Security",
       "connect 127.0.0.1:110\nsent \"USER alice\\r\\n\"\nsent \"PASS secret\\r\\n\"\n"
       "PopMessage(\"Connected \", -1, -1)\n"},
      {"AuthMethod PLAIN", [](Pop3Mail& c) { c.AuthMethod(AuthPlain); }, "AuthMethod",
       "connect 127.0.0.1:110\n" + stls + "sent \"AUTH PLAIN AGFsaWNlAHNlY3JldA==\\r\\n\"\n"
       "PopMessage(\"Connected \", -1, -1)\n"},
      {"User", [](Pop3Mail& c) { c.User("mallory"); }, "User",
       "connect 127.0.0.1:110\n" + stls + "sent \"USER mallory\\r\\n\"\nsent \"PASS secret\\r\\n\"\n"},
      {"Password", [](Pop3Mail& c) { c.Password("hunter2"); }, "Password",
       "connect 127.0.0.1:110\n" + stls + "sent \"USER alice\\r\\n\"\nsent \"PASS hunter2\\r\\n\"\n"},
      {"PopServer", [](Pop3Mail& c) { c.PopServer("localhost"); }, "PopServer",
       "connect localhost:110\n" + stls + "sent \"USER alice\\r\\n\"\nsent \"PASS secret\\r\\n\"\n"},
      {"PopPort", [](Pop3Mail& c) { c.PopPort(2110); }, "PopPort",
       "connect 127.0.0.1:2110\n" + stls + "sent \"USER alice\\r\\n\"\nsent \"PASS secret\\r\\n\"\n"},
      {"TrustedCertificates", [](Pop3Mail& c) { c.TrustedCertificates("/nowhere/ca.pem"); },
       "TrustedCertificates", "Error(\"TrustedCertificates names no file that can be read\")\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Account(SecurityStls, AuthUserPass);
    const std::string changed = std::string("changed ") + c.property + "\n";
    control->PopConnect();
    c.let(*control);  // while connecting
    socket().Accept();
    socket().Arrive("+OK ready\r\n");
    c.let(*control);  // while STLS is answered
    socket().Arrive("+OK Begin TLS\r\n");
    socket().Handshake();
    c.let(*control);  // while USER is answered
    socket().Arrive("+OK\r\n");
    socket().Arrive("+OK Logged in.\r\n");
    ExpectTranscript("connect 127.0.0.1:110\n" + changed + "sent \"STLS\\r\\n\"\n" + changed +
                     "start tls\nsent \"USER alice\\r\\n\"\n" + changed +
                     "sent \"PASS secret\\r\\n\"\nPopMessage(\"Connected \", -1, -1)\n");
    // An "Already Connected" PopConnect takes nothing either.
    control->PopConnect();
    control->Command(STAT);
    socket().Arrive("+OK 1 10\r\n");
    ExpectTranscript("Error(\"Already Connected\")\nsent \"STAT\\r\\n\"\nPopMessage(\"STAT\", 1, 10)\n");
    control->CloseConnection();
    t.Clear();

    control->PopConnect();
    // The changed TrustedCertificates fails PopConnect at once, so only a connection left in
    // Authorizing is driven on.
    if (PopState.ConnState == Authorizing) {
      socket().Accept();
      socket().Arrive("+OK ready\r\n");
      socket().Arrive("+OK Begin TLS\r\n");
      socket().Handshake();
      // The same arrivals serve every case. With Security off, the greeting gets USER, "+OK Begin
      // TLS" is taken as USER's reply so PASS goes, and the last "+OK" answers PASS. With STLS,
      // the last "+OK" is USER's reply.
      socket().Arrive("+OK\r\n");
    }
    ExpectTranscript(c.next);
    if (PopState.ConnState != Closed) control->CloseConnection();
    t.Clear();
  }
}

// A control character in the account would reach the wire (or cut the server's name short):
// PopConnect refuses it before anything connects, whatever the login mechanism.
TEST_F(SecurityTest, ControlCharactersNeverReachTheWire) {
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    std::string server;
    const char* error;
  };
  // A one-byte string holding NUL. Concatenating std::strings keeps it, where a NUL inside a char
  // literal would end the text there.
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"NUL in the server", "alice", "secret", "127.0.0.1" + nul + ".evil.example",
       "PopServer contains a control character"},
      {"NUL in the password", "alice", "sec" + nul + "ret", "127.0.0.1",
       "Password contains a control character"},
      {"NUL in the user", "alice" + nul + "admin", "secret", "127.0.0.1",
       "User contains a control character"},
      {"line break in the user", "u\r\nDELE 1", "secret", "127.0.0.1",
       "User contains a control character"},
      {"line feed in the password", "alice", "p\nDELE 1", "127.0.0.1",
       "Password contains a control character"},
      {"carriage return in the server", "alice", "secret", "127.0.0.1\r",
       "PopServer contains a control character"},
      {"XOAUTH2's separator in the token", "alice", "tok\x01" "auth=x", "127.0.0.1",
       "Password contains a control character"},
      {"tab in the user", "al\tice", "secret", "127.0.0.1", "User contains a control character"},
      {"unit separator in the password", "alice", "se\x1f" "cret", "127.0.0.1",
       "Password contains a control character"},
      {"DEL in the server", "alice", "secret", "127.0.0.1\x7f",
       "PopServer contains a control character"},
      {"the user is looked at first", "a\nb", "c\rd", "e" + nul + "f",
       "User contains a control character"},
  };
  // Each case runs under every AuthMethod from AuthUserPass to AuthAutomatic, so the check is
  // shown to hold for every login mechanism.
  for (std::int16_t authMethod = AuthUserPass; authMethod <= AuthAutomatic; ++authMethod) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", AuthMethod " + std::to_string(authMethod));
      Account(SecurityImplicit, authMethod);
      control->User(c.user);
      control->Password(c.password);
      control->PopServer(c.server);
      t.Clear();
      // PopConnect returns false and nothing starts: no connect in the transcript, the connect
      // timer off, and no socket connecting.
      EXPECT_FALSE(control->PopConnect());
      ExpectTranscript("Error(" + Quote(c.error) + ")\n");
      EXPECT_EQ(PopState.ConnState, Closed);
      EXPECT_FALSE(timer().Enabled());
      EXPECT_FALSE(socket().Connecting());
    }
  }
  // Bytes from 0x80 on are text, not control characters.
  Account(SecurityImplicit, AuthPlain, "p\xe4ssw\xc3\xb6rd");
  control->User("\xff" "alice");
  t.Clear();
  control->PopConnect();
  ExpectTranscript("connect tls 127.0.0.1:995\n");
}

TEST_F(SecurityTest, SaslLogins) {
  struct Case {
    const char* name;
    std::int16_t authMethod;
    std::string password;
    std::vector<std::string> server;  // replies after the credentials went out
    std::string expected;             // the transcript from the credentials on
  };
  // With the 300-byte token, the AUTH line goes out alone and the message follows only after the
  // server's "+ " challenge. longMessage is built with the same Base64 and XOAuth2Response the
  // control is expected to use.
  const std::string longToken(300, 't');
  const std::string longMessage = Base64(XOAuth2Response("alice", longToken));
  const Case cases[] = {
      {"PLAIN with the initial response", AuthPlain, "secret", {"+OK Logged in.\r\n"},
       "sent \"AUTH PLAIN AGFsaWNlAHNlY3JldA==\\r\\n\"\nPopMessage(\"Connected \", -1, -1)\n"},
      {"PLAIN refused", AuthPlain, "wrong", {"-ERR [AUTH] Authentication failed.\r\n"},
       "sent \"AUTH PLAIN AGFsaWNlAHdyb25n\\r\\n\"\n"
       "Error(\"-ERR [AUTH] Authentication failed.\\r\\n\")\nsent \"QUIT\\r\\n\"\nclose\n"},
      {"XOAUTH2 accepted", AuthXOAuth2, "ya29.token", {"+OK Welcome.\r\n"},
       "sent \"AUTH XOAUTH2 dXNlcj1hbGljZQFhdXRoPUJlYXJlciB5YTI5LnRva2VuAQE=\\r\\n\"\n"
       "PopMessage(\"Connected \", -1, -1)\n"},
      {"XOAUTH2 refused through a continuation", AuthXOAuth2, "ya29.token",
       {"+ eyJzdGF0dXMiOiI0MDEifQ==\r\n", "-ERR Invalid credentials\r\n"},
       "sent \"AUTH XOAUTH2 dXNlcj1hbGljZQFhdXRoPUJlYXJlciB5YTI5LnRva2VuAQE=\\r\\n\"\n"
       "sent \"\\r\\n\"\nError(\"-ERR Invalid credentials\\r\\n\")\nsent \"QUIT\\r\\n\"\nclose\n"},
      {"a second continuation is a refusal", AuthXOAuth2, "ya29.token", {"+ \r\n", "+ \r\n"},
       "sent \"AUTH XOAUTH2 dXNlcj1hbGljZQFhdXRoPUJlYXJlciB5YTI5LnRva2VuAQE=\\r\\n\"\n"
       "sent \"\\r\\n\"\nError(\"+ \\r\\n\")\nsent \"QUIT\\r\\n\"\nclose\n"},
      {"a long message waits for the server's challenge", AuthXOAuth2, longToken,
       {"+ \r\n", "+OK\r\n"},
       "sent \"AUTH XOAUTH2\\r\\n\"\nsent \"" + longMessage + "\\r\\n\"\n"
       "PopMessage(\"Connected \", -1, -1)\n"},
      {"a long message, then refused", AuthXOAuth2, longToken,
       {"+ \r\n", "+ eyJzdGF0dXMiOiI0MDEifQ==\r\n", "-ERR Invalid credentials\r\n"},
       "sent \"AUTH XOAUTH2\\r\\n\"\nsent \"" + longMessage + "\\r\\n\"\nsent \"\\r\\n\"\n"
       "Error(\"-ERR Invalid credentials\\r\\n\")\nsent \"QUIT\\r\\n\"\nclose\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Account(SecurityStls, c.authMethod, c.password);
    UpToCredentials();
    // Each server reply is its own arrival, after the credentials went out.
    for (const auto& line : c.server) socket().Arrive(line);
    // Every case shares this prefix, because the account uses STLS. A "+ " continuation is
    // answered with an empty line, and a second one is reported as an Error carrying its text.
    ExpectTranscript("connect 127.0.0.1:110\nsent \"STLS\\r\\n\"\nstart tls\n" + c.expected);
    if (PopState.ConnState != Closed) control->CloseConnection();
    t.Clear();
  }
}

TEST(Sasl, Base64MatchesTheStandardVectors) {
  struct Case {
    std::string in;
    const char* out;
  };
  // One leftover input byte gives "==", two give "=", and none give no padding. The last input is
  // built with length 3 so that its trailing NUL is encoded.
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"},
                        {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Base64(c.in), c.out);
  }
}

}  // namespace
}  // namespace mirvo::testing
