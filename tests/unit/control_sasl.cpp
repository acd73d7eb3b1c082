// SPDX-License-Identifier: MIT
// The login mechanisms as pure functions, byte for byte against the RFCs' own examples, and the
// automatic choice as a table of what servers announce.
#include <gtest/gtest.h>

#include <string>

#include "control/Sasl.h"
#include "control/sasl/Login.h"
#include "control/sasl/Mechanisms.h"

namespace mirvo::sasl {
namespace {

TEST(SaslVectors, ApopOfRfc1939) {
  // The timestamp comes back with its angle brackets; the digest is 32 lowercase hex digits.
  EXPECT_EQ(ApopTimestamp("+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>\r\n"),
            "<1896.697170952@dbc.mtview.ca.us>");
  EXPECT_EQ(ApopDigest("<1896.697170952@dbc.mtview.ca.us>", "tanstaaf"),
            "c4c9334bac560ecc979e58001b3e22fb");
}

TEST(SaslVectors, GreetingsWithoutATimestamp) {
  struct Case {
    const char* name;
    const char* greeting;
  };
  const Case cases[] = {
      {"no brackets", "+OK Dovecot (Debian) ready.\r\n"},
      {"no @ inside", "+OK ready <1896.697170952>\r\n"},
      {"not closed", "+OK ready <1896.697170952@host\r\n"},
      {"a space inside", "+OK ready <1896 697170952@host>\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each malformed greeting yields an empty timestamp. A timestamp needs both brackets, an @
    // inside and no space.
    EXPECT_EQ(ApopTimestamp(c.greeting), "");
  }
}

TEST(SaslVectors, CramMd5OfRfc2195) {
  const auto challenge = Base64Decode("PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+");
  ASSERT_TRUE(challenge);
  EXPECT_EQ(*challenge, "<1896.697170952@postoffice.reston.mci.net>");
  // The response is the user name, a space and the hex digest; the Base64 of that whole string is
  // what goes on the wire.
  const std::string response = CramMd5Response("tim", "tanstaaftanstaaf", *challenge);
  EXPECT_EQ(response, "tim b913a602c7eda7a495b4e6e7334d3890");
  EXPECT_EQ(Base64(response), "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
}

TEST(SaslVectors, ScramOfRfc5802AndRfc7677) {
  struct Case {
    const char* name;
    Hash hash;
    const char* nonce;
    const char* clientFirst;
    const char* serverFirst;
    const char* clientFinal;
    const char* serverFinal;
  };
  const Case cases[] = {
      {"RFC 5802 SCRAM-SHA-1", Hash::Sha1, "fyko+d2lbbFgONRv9qkxdawL",
       "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL",
       "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
       "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
       "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
      {"RFC 7677 SCRAM-SHA-256", Hash::Sha256, "rOprNGfwEbeRWgbNEkqO",
       "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
       "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
       "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
       "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
       "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixed client nonce makes the exchange deterministic, so every message can be compared byte
    // for byte.
    ScramClient client(c.hash, "user", "pencil", c.nonce);
    EXPECT_EQ(client.ClientFirst(), c.clientFirst);
    // Before ClientFinal has computed the proof there is no server signature to check against, so
    // verification fails.
    EXPECT_FALSE(client.VerifyServerFinal(c.serverFinal)) << "nothing to verify before the proof";
    const auto final = client.ClientFinal(c.serverFirst);
    ASSERT_TRUE(final);
    EXPECT_EQ(*final, c.clientFinal);
    EXPECT_TRUE(client.VerifyServerFinal(c.serverFinal));
    // One bit off in the signature, or an error instead of it, proves nothing.
    std::string forged = c.serverFinal;
    // Index 3 lies inside the Base64 signature after "v=". Toggling between A and B guarantees the
    // character actually changes.
    forged[3] = forged[3] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(client.VerifyServerFinal(forged));
    EXPECT_FALSE(client.VerifyServerFinal("e=invalid-proof"));
  }
}

TEST(SaslVectors, ScramRefusesAServerFirstItCannotTrust) {
  struct Case {
    const char* name;
    const char* serverFirst;
  };
  const Case cases[] = {
      {"nonce not ours", "r=XXXXd2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=4096"},
      {"nonce not extended", "r=fyko+d2lbbFgONRv9qkxdawL,s=QSXCR+Q6sek8bf92,i=4096"},
      {"mandatory extension", "m=ext,r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=4096"},
      {"no salt", "r=fyko+d2lbbFgONRv9qkxdawL3rfc,i=4096"},
      {"salt not base64", "r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=!!,i=4096"},
      {"count zero", "r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=0"},
      {"count not a number", "r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=4k"},
      {"count past a million", "r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=1000001"},
      {"count that would freeze the host", "r=fyko+d2lbbFgONRv9qkxdawL3rfc,s=QSXCR+Q6sek8bf92,i=999999999"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScramClient client(Hash::Sha1, "user", "pencil", "fyko+d2lbbFgONRv9qkxdawL");
    // Each malformed or untrusted server-first message makes ClientFinal return an empty optional.
    // This includes iteration counts of 0 and counts above a million.
    EXPECT_FALSE(client.ClientFinal(c.serverFirst));
  }
}

TEST(SaslVectors, SaslNamesEscapeCommaAndEquals) {
  EXPECT_EQ(SaslName("alice"), "alice");
  // A comma becomes =2C and an equals sign becomes =3D, and ClientFirst applies the same escaping
  // to the user name.
  EXPECT_EQ(SaslName("a,b=c"), "a=2Cb=3Dc");
  ScramClient client(Hash::Sha256, "ops,team=1", "pw", "abc");
  EXPECT_EQ(client.ClientFirst(), "n,,n=ops=2Cteam=3D1,r=abc");
}

TEST(SaslVectors, OAuthBearerOfRfc7628) {
  const std::string message = OAuthBearerResponse(
      "user@example.com", "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==", "server.example.com", 143);
  // The message is compared in Base64 form, which pins down every byte, including the separators
  // between fields.
  EXPECT_EQ(Base64(message),
            "bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9MTQzAWF1dGg9QmVh"
            "cmVyIHZGOWRmdDRxbVRjMk52YjNSbGNrQmhiSFJoZG1semRHRXVZMjl0Q2c9PQEB");
}

TEST(SaslVectors, Base64DecodingIsStrict) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  const Case cases[] = {{"padded", "Zm8=", true},       {"empty", "", true},
                        {"unpadded", "Zm8", false},    {"foreign byte", "Zm8*", false},
                        {"space inside", "Zm 8=", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Padding is required, and any byte outside the alphabet, spaces included, fails; empty input
    // is accepted.
    EXPECT_EQ(Base64Decode(c.text).has_value(), c.ok);
  }
}

TEST(SaslChoice, TheStrongestAnnouncedMechanism) {
  struct Case {
    const char* name;
    std::vector<const char*> capa;  // the CAPA reply's lines; none: CAPA refused
    bool timestamp;
    bool tls;
    Mechanism expected;
  };
  // The expected order is SCRAM-SHA-256, then SCRAM-SHA-1, CRAM-MD5, APOP (only with a timestamp),
  // then PLAIN, LOGIN and USER (only over TLS). Automatic means nothing qualified. Mechanism names
  // match in any case, and a trailing CRLF on a line is tolerated.
  const Case cases[] = {
      {"Dovecot with every mechanism, plain text",
       {"TOP", "USER", "SASL PLAIN LOGIN CRAM-MD5 SCRAM-SHA-1 SCRAM-SHA-256 APOP\r\n"}, true,
       false, Mechanism::ScramSha256},
      {"SCRAM-SHA-1 before CRAM-MD5", {"SASL CRAM-MD5 scram-sha-1"}, true, false,
       Mechanism::ScramSha1},
      {"CRAM-MD5 before APOP", {"SASL PLAIN CRAM-MD5"}, true, true, Mechanism::CramMd5},
      {"APOP before PLAIN over TLS", {"USER", "SASL PLAIN"}, true, true, Mechanism::Apop},
      {"PLAIN over TLS", {"USER", "SASL LOGIN PLAIN"}, false, true, Mechanism::Plain},
      {"LOGIN over TLS", {"USER", "SASL LOGIN"}, false, true, Mechanism::Login},
      {"USER over TLS", {"USER"}, false, true, Mechanism::UserPass},
      {"no CAPA over TLS: USER", {}, false, true, Mechanism::UserPass},
      {"no CAPA, a timestamp: APOP", {}, true, false, Mechanism::Apop},
      {"PLAIN and USER without TLS: none", {"USER", "SASL PLAIN LOGIN"}, false, false,
       Mechanism::Automatic},
      {"tokens are never chosen", {"SASL XOAUTH2 OAUTHBEARER"}, false, true,
       Mechanism::Automatic},
      {"nothing announced over TLS", {"TOP", "UIDL"}, false, true, Mechanism::Automatic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capabilities caps;
    // An empty line list stands for a refused CAPA. In that case USER is still chosen over TLS,
    // but an answered CAPA lacking USER yields Automatic.
    caps.answered = !c.capa.empty();
    for (const char* line : c.capa) caps.AddLine(line);
    EXPECT_EQ(Choose(caps, c.timestamp, c.tls), c.expected);
  }
}

TEST(SaslChoice, Utf8Capability) {
  Capabilities plain;
  plain.AddLine("UTF8\r\n");
  EXPECT_TRUE(plain.utf8);
  EXPECT_FALSE(plain.utf8User);
  Capabilities user;
  // The keyword matches in lower case, and the USER argument additionally sets utf8User.
  user.AddLine("utf8 USER\r\n");
  EXPECT_TRUE(user.utf8);
  EXPECT_TRUE(user.utf8User);
}

}  // namespace
}  // namespace mirvo::sasl
