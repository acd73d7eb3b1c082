// SPDX-License-Identifier: MIT
// Every login mechanism through the in-memory harness, as scripted conversations: the lines the
// control sends byte for byte, the refusals (a "-ERR" at each step, a wrong or missing server
// signature, an automatic choice with nothing safe on offer, APOP without a timestamp), and
// UTF8. Each script is replayed with every turn arriving whole and one byte at a time.
#include <gtest/gtest.h>

#include <string>

#include "control/Sasl.h"
#include "control/sasl/Login.h"
#include "control/sasl/Mechanisms.h"
#include "tests/unit/ControlHarness.h"
#include "tests/unit/ServerScript.h"

namespace mirvo::testing {
namespace {

// Read by FixedNonce; each Replay sets it to its case's clientNonce before logging in.
std::string nonce;  // the client nonce SCRAM takes while a case runs
// Installed by Replay with SetNonceSource, so the SCRAM client messages come out exactly as the
// scripts expect.
std::string FixedNonce() { return nonce; }

// "S + " and a challenge in base64; "C " and a response in base64.
std::string Challenge(std::string_view bytes) { return "S + " + Base64(bytes) + "\n"; }
// A client line in the script: "C " and the bytes in base64.
std::string Response(std::string_view bytes) { return "C " + Base64(bytes) + "\n"; }

// Raised when the login succeeds.
const std::string kConnected = "PopMessage(\"Connected \", -1, -1)\n";
// After a refused login the control sends QUIT and closes the socket.
const std::string kQuit = "C QUIT\nclose\n";
// The Error event with the text quoted as the transcript shows it.
std::string Error(std::string_view text) { return "Error(" + Quote(text) + ")\n"; }

// RFC 7677's and RFC 5802's conversations for user "user", password "pencil".
const std::string kSha256Nonce = "rOprNGfwEbeRWgbNEkqO";
// Its r= value begins with kSha256Nonce; the case with "r=other" is refused because the server
// nonce does not begin with the client's.
const std::string kSha256ServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// The client's final message the control must produce from the server-first message and the
// password "pencil".
const std::string kSha256ClientFinal =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
    "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
// The server signature the control must check; a wrong one, or a +OK without one, is refused.
const std::string kSha256ServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";
// The first three turns of SCRAM-SHA-256: AUTH with the initial message in base64, the
// server-first challenge, the client-final response. Cases using it need user "user", password
// "pencil" and the default nonce.
const std::string kSha256Start = "C AUTH SCRAM-SHA-256 " + Base64("n,,n=user,r=" + kSha256Nonce) +
                                 "\n" + Challenge(kSha256ServerFirst) +
                                 Response(kSha256ClientFinal);
// Used with the SCRAM-SHA-1 case, which sets it as its clientNonce.
const std::string kSha1Nonce = "fyko+d2lbbFgONRv9qkxdawL";

struct Case {
  const char* name;
  // The AuthMethod value set on the control.
  std::int16_t authMethod;
  std::string script;  // after "> PopConnect" and the connect
  // SecurityNone unless the case sets another value, as the STLS cases do.
  std::int16_t security = SecurityNone;
  bool utf8Mode = false;
  std::string user = "alice";
  std::string password = "secret";
  // Fed to SCRAM through FixedNonce.
  std::string clientNonce = kSha256Nonce;
};

class LoginTest : public ControlTest {
 protected:
  void TearDown() override {
    // Puts back the control's own nonce source so later tests do not get a fixed nonce.
    sasl::SetNonceSource(nullptr);
    ControlTest::TearDown();
  }

  // Replays the case's script; every server turn arrives whole, or one byte at a time.
  void Replay(const Case& c, bool bytewise) {
    nonce = c.clientNonce;
    sasl::SetNonceSource(&FixedNonce);
    control->User(c.user);
    control->Password(c.password);
    control->PopServer("h");
    control->Security(c.security);
    control->AuthMethod(c.authMethod);
    control->Utf8Mode(c.utf8Mode);
    // The transcript then starts with this script's PopConnect.
    t.Clear();
    // Every script begins with the host's PopConnect and the connection to h on port 110.
    const auto steps = ParseScript("> PopConnect\nconnect h:110\n" + c.script);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const ScriptStep& step = steps[i];
      if (step.kind == ScriptStep::Host) {
        ASSERT_EQ(step.text, "PopConnect");
        control->PopConnect();
        // Accepts only if the control is still connecting.
        if (socket().Connecting()) socket().Accept();
      } else if (step.kind == ScriptStep::Peer) {
        // "handshake" ends the TLS handshake after STLS; "close" is the server hanging up.
        if (step.text == "handshake") socket().Handshake();
        if (step.text == "close") socket().PeerClose();
      } else if (step.kind == ScriptStep::Server) {
        std::string turn = step.text;
        while (i + 1 < steps.size() && steps[i + 1].kind == ScriptStep::Server) turn += steps[++i].text;
        if (!bytewise) {
          socket().Arrive(turn);
        } else {
          for (const char byte : turn) socket().Arrive(std::string(1, byte));
        }
      }
    }
    // The expected transcript is built from the same steps, so each case is its own expectation.
    EXPECT_EQ(t.Text(), ExpectedTranscript(steps));
    // Closes what is still open so the next replay starts a new connection.
    if (PopState.ConnState != Closed) control->CloseConnection();
    t.Clear();
  }

  void ReplayAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // Each case runs twice, whole and byte by byte, with the same expected transcript.
      for (const bool bytewise : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (bytewise ? ", byte by byte" : ", whole"));
        Replay(c, bytewise);
      }
    }
  }
};

TEST_F(LoginTest, EachMechanism) {
  const std::string stamp = "<1896.697170952@dbc.mtview.ca.us>";
  // A CRAM-MD5 challenge, sent as base64 by Challenge.
  const std::string cram = "<1896.697170952@postoffice.reston.mci.net>";
  // The OAUTHBEARER client message: user, host h and port 110 as PopServer and the default port
  // give them, and the token, separated by \x01.
  const std::string bearer = "n,a=alice,\x01host=h\x01port=110\x01"
                             "auth=Bearer ya29.token\x01\x01";
  // In the refusals, an Error quotes the server's line with its CR LF; APOP with no timestamp in
  // the greeting sends nothing; a CRAM-MD5 challenge that is not base64 and an extra LOGIN prompt
  // are errors that quote the line; an OAUTHBEARER error challenge is answered with "AQ==" before
  // the server's -ERR.
  ReplayAll({
      {"APOP of RFC 1939", AuthApop,
       "S +OK POP3 server ready " + stamp +
           "\nC APOP mrose c4c9334bac560ecc979e58001b3e22fb\nS +OK maildrop has 1 message\n" +
           kConnected,
       SecurityNone, false, "mrose", "tanstaaf"},
      {"APOP refused", AuthApop,
       "S +OK ready " + stamp + "\nC APOP alice " + sasl::ApopDigest(stamp, "secret") +
           "\nS -ERR [AUTH] permission denied\n" +
           Error("-ERR [AUTH] permission denied\r\n") + kQuit},
      {"APOP without a timestamp: nothing goes out", AuthApop,
       "S +OK ready\n" + Error("Server does not offer APOP") + kQuit},
      {"CRAM-MD5 of RFC 2195", AuthCramMd5,
       "S +OK ready\nC AUTH CRAM-MD5\n" + Challenge(cram) +
           "C dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\nS +OK Logged in.\n" + kConnected,
       SecurityNone, false, "tim", "tanstaaftanstaaf"},
      {"CRAM-MD5 not offered", AuthCramMd5,
       "S +OK ready\nC AUTH CRAM-MD5\nS -ERR Unsupported authentication mechanism.\n" +
           Error("-ERR Unsupported authentication mechanism.\r\n") + kQuit},
      {"CRAM-MD5 wrong password", AuthCramMd5,
       "S +OK ready\nC AUTH CRAM-MD5\n" + Challenge(cram) +
           Response("alice " + sasl::Hex(sasl::Hmac(sasl::Hash::Md5, "secret", cram))) +
           "S -ERR [AUTH] Authentication failed.\n" +
           Error("-ERR [AUTH] Authentication failed.\r\n") + kQuit},
      {"CRAM-MD5 challenge not base64", AuthCramMd5,
       "S +OK ready\nC AUTH CRAM-MD5\nS + <12@host>\n" + Error("+ <12@host>\r\n") + kQuit},
      {"SCRAM-SHA-256 of RFC 7677", AuthScramSha256,
       "S +OK ready\n" + kSha256Start + Challenge(kSha256ServerFinal) +
           "C \nS +OK Logged in.\n" + kConnected,
       SecurityNone, false, "user", "pencil"},
      {"SCRAM-SHA-256 with a wrong server signature", AuthScramSha256,
       "S +OK ready\n" + kSha256Start +
           Challenge("v=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=") +
           Error("Server failed to prove its identity") + kQuit,
       SecurityNone, false, "user", "pencil"},
      {"SCRAM-SHA-256 accepted without the server's signature", AuthScramSha256,
       "S +OK ready\n" + kSha256Start + "S +OK Logged in.\n" +
           Error("Server failed to prove its identity") + kQuit,
       SecurityNone, false, "user", "pencil"},
      {"SCRAM-SHA-256 not offered", AuthScramSha256,
       "S +OK ready\nC AUTH SCRAM-SHA-256 " + Base64("n,,n=user,r=" + kSha256Nonce) +
           "\nS -ERR Unsupported authentication mechanism.\n" +
           Error("-ERR Unsupported authentication mechanism.\r\n") + kQuit,
       SecurityNone, false, "user", "pencil"},
      {"SCRAM-SHA-256 wrong password", AuthScramSha256,
       "S +OK ready\n" + kSha256Start + "S -ERR [AUTH] Authentication failed.\n" +
           Error("-ERR [AUTH] Authentication failed.\r\n") + kQuit,
       SecurityNone, false, "user", "pencil"},
      {"SCRAM-SHA-256 server error in its final message", AuthScramSha256,
       "S +OK ready\n" + kSha256Start + Challenge("e=invalid-proof") + "C \n" +
           "S -ERR [AUTH] Authentication failed.\n" +
           Error("-ERR [AUTH] Authentication failed.\r\n") + kQuit,
       SecurityNone, false, "user", "pencil"},
      {"SCRAM-SHA-256 server nonce not extending ours", AuthScramSha256,
       "S +OK ready\nC AUTH SCRAM-SHA-256 " + Base64("n,,n=user,r=" + kSha256Nonce) + "\n" +
           Challenge("r=other,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096") +
           Error("+ " + Base64("r=other,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096") + "\r\n") + kQuit,
       SecurityNone, false, "user", "pencil"},
      {"SCRAM-SHA-1 of RFC 5802", AuthScramSha1,
       "S +OK ready\nC AUTH SCRAM-SHA-1 " + Base64("n,,n=user,r=" + kSha1Nonce) + "\n" +
           Challenge("r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096") +
           Response("c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,"
                    "p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=") +
           Challenge("v=rmF9pqV8S7suAoZWja4dJRkFsKQ=") + "C \nS +OK Logged in.\n" + kConnected,
       SecurityNone, false, "user", "pencil", kSha1Nonce},
      {"OAUTHBEARER accepted", AuthOAuthBearer,
       "S +OK ready\nC AUTH OAUTHBEARER " + Base64(bearer) + "\nS +OK Welcome.\n" + kConnected,
       SecurityNone, false, "alice", "ya29.token"},
      {"OAUTHBEARER refused with its error message", AuthOAuthBearer,
       "S +OK ready\nC AUTH OAUTHBEARER " + Base64(bearer) + "\n" +
           Challenge("{\"status\":\"invalid_token\"}") + "C AQ==\nS -ERR Invalid token\n" +
           Error("-ERR Invalid token\r\n") + kQuit,
       SecurityNone, false, "alice", "ya29.token"},
      {"LOGIN", AuthLogin,
       "S +OK ready\nC AUTH LOGIN\nS + VXNlcm5hbWU6\n" + Response("alice") +
           "S + UGFzc3dvcmQ6\n" + Response("secret") + "S +OK Logged in.\n" + kConnected},
      {"LOGIN wrong password", AuthLogin,
       "S +OK ready\nC AUTH LOGIN\nS + VXNlcm5hbWU6\n" + Response("alice") +
           "S + UGFzc3dvcmQ6\n" + Response("secret") + "S -ERR [AUTH] Authentication failed.\n" +
           Error("-ERR [AUTH] Authentication failed.\r\n") + kQuit},
      {"LOGIN asking a third time", AuthLogin,
       "S +OK ready\nC AUTH LOGIN\nS + VXNlcm5hbWU6\n" + Response("alice") +
           "S + UGFzc3dvcmQ6\n" + Response("secret") + "S + VXNlcm5hbWU6\n" +
           Error("+ VXNlcm5hbWU6\r\n") + kQuit},
  });
}

TEST_F(LoginTest, AutomaticChoice) {
  // A greeting timestamp, so APOP is available whenever no SASL choice wins.
  const std::string stamp = "<7.1@host>";
  // The CAPA command and the start of its reply; each case adds the rest.
  const std::string capa = "C CAPA\nS +OK\nS TOP\n";
  // The cases give the order: SCRAM-SHA-256 before the rest, CRAM-MD5 before APOP, APOP only when
  // CAPA is refused, PLAIN and USER only after STLS with CAPA asked again inside TLS, tokens
  // never, and a -ERR to the chosen mechanism ending the login with no second try.
  ReplayAll({
      {"SCRAM-SHA-256 first, over plain text", AuthAutomatic,
       "S +OK ready " + stamp + "\n" + capa +
           "S USER\nS SASL PLAIN LOGIN CRAM-MD5 SCRAM-SHA-1 SCRAM-SHA-256\nS .\n" + kSha256Start +
           Challenge(kSha256ServerFinal) + "C \nS +OK Logged in.\n" + kConnected,
       SecurityNone, false, "user", "pencil"},
      {"CRAM-MD5 before APOP", AuthAutomatic,
       "S +OK ready " + stamp + "\n" + capa + "S SASL PLAIN CRAM-MD5\nS .\nC AUTH CRAM-MD5\n" +
           Challenge("<1.2@h>") +
           Response("alice " + sasl::Hex(sasl::Hmac(sasl::Hash::Md5, "secret", "<1.2@h>"))) +
           "S +OK\n" + kConnected},
      {"APOP when CAPA is refused", AuthAutomatic,
       "S +OK ready " + stamp + "\nC CAPA\nS -ERR unknown command\nC APOP alice " +
           sasl::ApopDigest(stamp, "secret") + "\nS +OK\n" + kConnected},
      {"PLAIN and USER over plain text: nothing is sent", AuthAutomatic,
       "S +OK ready\n" + capa + "S USER\nS SASL PLAIN LOGIN\nS .\n" +
           Error("No secure login offered") + kQuit},
      {"tokens are never chosen", AuthAutomatic,
       "S +OK ready\n" + capa + "S SASL XOAUTH2 OAUTHBEARER\nS .\n" +
           Error("No secure login offered") + kQuit},
      {"no CAPA and no timestamp over plain text", AuthAutomatic,
       "S +OK ready\nC CAPA\nS -ERR unknown command\n" + Error("No secure login offered") + kQuit},
      {"PLAIN over STLS, CAPA asked inside TLS", AuthAutomatic,
       "S +OK ready\nC STLS\nS +OK Begin TLS\nstart tls\n! handshake\n" + capa +
           "S USER\nS SASL LOGIN PLAIN\nS .\nC AUTH PLAIN AGFsaWNlAHNlY3JldA==\nS +OK\n" +
           kConnected,
       SecurityStls},
      {"USER over STLS", AuthAutomatic,
       "S +OK ready\nC STLS\nS +OK Begin TLS\nstart tls\n! handshake\n" + capa +
           "S USER\nS .\nC USER alice\nS +OK\nC PASS secret\nS +OK\n" + kConnected,
       SecurityStls},
      {"a -ERR to the chosen mechanism ends the login", AuthAutomatic,
       "S +OK ready " + stamp + "\n" + capa + "S SASL CRAM-MD5\nS .\nC AUTH CRAM-MD5\n" +
           "S -ERR [SYS/TEMP] try later\n" + Error("-ERR [SYS/TEMP] try later\r\n") + kQuit},
  });
}

TEST_F(LoginTest, Utf8) {
  // A user name with non-ASCII bytes, sent as is once UTF8 is on.
  const std::string user = "j\xc3\xb6rg";
  // CAPA is asked only with Utf8Mode on or an automatic choice; UTF8 is sent only when CAPA lists
  // it, and a refused UTF8 ends the login; one CAPA serves both UTF8 and the choice.
  ReplayAll({
      {"UTF8 offered with USER", AuthUserPass,
       "S +OK ready\nC CAPA\nS +OK\nS UTF8 USER\nS USER\nS .\nC UTF8\nS +OK UTF8 enabled\n"
       "C USER " + user + "\nS +OK\nC PASS p\xc3\xa4ss\nS +OK\n" + kConnected,
       SecurityNone, true, user, "p\xc3\xa4ss"},
      {"UTF8 not offered", AuthUserPass,
       "S +OK ready\nC CAPA\nS +OK\nS USER\nS .\nC USER alice\nS +OK\nC PASS secret\nS +OK\n" +
           kConnected,
       SecurityNone, true},
      {"CAPA refused", AuthUserPass,
       "S +OK ready\nC CAPA\nS -ERR no\nC USER alice\nS +OK\nC PASS secret\nS +OK\n" + kConnected,
       SecurityNone, true},
      {"UTF8 refused", AuthUserPass,
       "S +OK ready\nC CAPA\nS +OK\nS UTF8\nS .\nC UTF8\nS -ERR not now\n" +
           Error("-ERR not now\r\n") + kQuit,
       SecurityNone, true},
      {"Utf8Mode off: no CAPA, no UTF8", AuthUserPass,
       "S +OK ready\nC USER " + user + "\nS +OK\nC PASS secret\nS +OK\n" + kConnected,
       SecurityNone, false, user},
      {"one CAPA for UTF8 and the automatic choice", AuthAutomatic,
       "S +OK ready\nC CAPA\nS +OK\nS UTF8\nS SASL SCRAM-SHA-256\nS .\nC UTF8\nS +OK\n" +
           kSha256Start + Challenge(kSha256ServerFinal) + "C \nS +OK\n" + kConnected,
       SecurityNone, true, "user", "pencil"},
      {"UTF8 before APOP", AuthApop,
       "S +OK ready <1.2@h>\nC CAPA\nS +OK\nS UTF8\nS .\nC UTF8\nS +OK\nC APOP alice " +
           sasl::ApopDigest("<1.2@h>", "secret") + "\nS +OK\n" + kConnected,
       SecurityNone, true},
  });
}

// A long SCRAM or OAUTHBEARER first message waits for the server's empty challenge.
TEST_F(LoginTest, LongInitialResponseWaitsForTheChallenge) {
  // A 300-byte token, long enough that the control sends a bare AUTH and waits for the server's
  // "+".
  const std::string token(300, 't');
  const std::string bearer = "n,a=alice,\x01host=h\x01port=110\x01"
                             "auth=Bearer " + token + "\x01\x01";
  // After the empty challenge the whole client message goes out as one response.
  ReplayAll({
      {"OAUTHBEARER", AuthOAuthBearer,
       "S +OK ready\nC AUTH OAUTHBEARER\nS +\n" + Response(bearer) + "S +OK\n" + kConnected,
       SecurityNone, false, "alice", token},
  });
}

}  // namespace
}  // namespace mirvo::testing
