// SPDX-License-Identifier: MIT
// Reading TrustedCertificates: the certificates of a PEM file, in order, and nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/win32/Pem.h"

namespace {

std::string CertDir() {
  const char* dir = std::getenv("MIRVO_TLS_DIR");
  return dir ? dir : "";
}

std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(TlsPem, CertificatesOfAFile) {
  ASSERT_FALSE(CertDir().empty()) << "MIRVO_TLS_DIR is not set";
  const std::string ca = FileText(CertDir() + "/ca.pem");
  const std::string server = FileText(CertDir() + "/server.pem");
  const std::string key = FileText(CertDir() + "/server.key");
  ASSERT_NE(ca.find("BEGIN CERTIFICATE"), std::string::npos);
  // The same certificates in DER, as openssl wrote them.
  const std::string caDer = FileText(CertDir() + "/ca.der");
  const std::string serverDer = FileText(CertDir() + "/server.der");
  ASSERT_FALSE(caDer.empty());
  ASSERT_FALSE(serverDer.empty());
  std::string broken = server;
  // Overwrites four characters ten bytes before the server certificate's END line with "!!!!". The
  // BEGIN/END frame stays whole, but the block's contents no longer decode, which the case "a
  // block that does not decode is skipped" relies on.
  broken.replace(broken.find("-----END") - 10, 4, "!!!!");
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;  // the certificates' DER, in order
  };
  // Each expected list is the DER of the certificates in the order they appear in the text. Keys,
  // stray lines and an unterminated block add nothing to it.
  const Case cases[] = {
      {"one certificate", ca, {caDer}},
      {"two, in the order of the file", ca + server, {caDer, serverDer}},
      {"text and a key around them", "issuer: test\r\n" + key + server + "\r\nend\r\n" + ca,
       {serverDer, caDer}},
      {"CRLF line ends", [&] {
         std::string crlf;
         for (const char c : ca) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }(),
       {caDer}},
      {"a key alone", key, {}},
      {"an empty file", "", {}},
      {"a block that does not decode is skipped", broken + ca, {caDer}},
      {"a block without its end", ca + "-----BEGIN CERTIFICATE-----\nMIIB\n", {caDer}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes its own file, named by a running index, so the third case writes
    // pem-case-2.pem and no case reads another's leftovers.
    const std::string path = CertDir() + "/pem-case-" + std::to_string(index++) + ".pem";
    std::ofstream(path, std::ios::binary) << c.text;
    std::vector<std::string> der;
    // Reading succeeds for every text here, the empty one included. Only the returned list
    // differs, so "no certificates" is a success with an empty vector, not a failure.
    ASSERT_TRUE(platform::win32::ReadPemCertificates(path, der));
    EXPECT_EQ(der, c.expected);
  }
}

TEST(TlsPem, UnreadableFiles) {
  ASSERT_FALSE(CertDir().empty()) << "MIRVO_TLS_DIR is not set";
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"no such file", CertDir() + "/no-such-file.pem"},
      {"a folder", CertDir()},
      {"an empty name", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> der;
    // An unreadable path must report failure and also leave the output untouched, so a caller
    // never sees partial results.
    EXPECT_FALSE(platform::win32::ReadPemCertificates(c.path, der));
    EXPECT_TRUE(der.empty());
  }
}

}  // namespace
