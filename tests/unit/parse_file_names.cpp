// SPDX-License-Identifier: MIT
// The names attachments are saved under: whatever a message calls a file, one plain name that
// every common file system takes, with its words kept.
#include <gtest/gtest.h>

#include <string>

#include "control/decoding/FileNames.h"

namespace mirvo::decoding {
namespace {

using namespace std::string_literals;

// Each case gives the name a message uses, its content type and the expected saved name. The type
// matters only when nothing of the name is left: then the name is "attachment" plus an extension
// for the type, with ".bin" for an unknown one. Going by the cases, each run of path separators,
// dot-dots, control characters, refused characters or bytes that are not UTF-8 becomes one "_", so
// "../../etc/passwd" gives "_etc_passwd".
TEST(SafeFileName, MakesEveryNameOnePlainName) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  struct Case {
    const char* name;
    std::string given;
    std::string type;
    std::string saved;
  } cases[] = {
      {"a plain name is kept", "report.pdf", "application/pdf", "report.pdf"},
      {"non-ASCII is kept", "r" + e + "sum" + e + ".txt", "text/plain", "r" + e + "sum" + e + ".txt"},
      {"a path keeps its words in one name", "../../etc/passwd", "text/plain", "_etc_passwd"},
      {"backslash paths too", "..\\..\\windows\\win.ini", "text/plain", "_windows_win.ini"},
      {"an absolute path", "/etc/shadow", "text/plain", "_etc_shadow"},
      {"dot-dot inside a name", "a..b.txt", "text/plain", "a_b.txt"},
      {"a leading dot", ".bashrc", "text/plain", "_bashrc"},
      {"NUL", "a\0b"s, "text/plain", "a_b"},
      {"control characters, one mark per run", "tab\there\x01\x02.txt", "text/plain", "tab_here_.txt"},
      {"characters file systems refuse", "what?<>|*:\".txt", "text/plain", "what_.txt"},
      {"trailing dots and spaces dropped", "trailing. . ", "text/plain", "trailing"},
      {"reserved device name", "CON", "text/plain", "_CON"},
      {"reserved name with an extension", "CON.txt", "text/plain", "_CON.txt"},
      {"reserved names ignore case", "nul.tar.gz", "application/gzip", "_nul.tar.gz"},
      {"serial and printer ports", "com1.log", "text/plain", "_com1.log"},
      {"LPT9", "LPT9", "text/plain", "_LPT9"},
      {"reserved name before spaces", "aux .txt", "text/plain", "_aux .txt"},
      {"a longer name is not reserved", "console.txt", "text/plain", "console.txt"},
      {"COM10 is not reserved", "COM10", "text/plain", "COM10"},
      {"bytes that are not UTF-8", "caf\xE9.txt", "text/plain", "caf_.txt"},
      {"an overlong encoding is not UTF-8", "a\xC0\xAF" "b", "text/plain", "a_b"},
      {"no name gives attachment with the type's extension", "", "image/png", "attachment.png"},
      {"a forwarded message", "", "message/rfc822", "attachment.eml"},
      {"an unknown type", "", "application/x-thing", "attachment.bin"},
      {"nothing left of the name", "/", "application/pdf", "attachment.pdf"},
      {"only dots", "...", "text/plain", "attachment.txt"},
      {"only spaces", "   ", "text/html", "attachment.html"},
      {"case is kept", "Report.PDF", "application/pdf", "Report.PDF"},
  };
  // Every case runs, so one mismatch does not hide the cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeFileName(c.given, c.type), c.saved);
  }
}

// Saved names are at most 255 bytes, cut at a character boundary with the last extension kept. "x"
// plus 140 é plus ".pdf" keeps "x" and 125 é: 1 + 250 + 4 = 255 bytes. An extension too long to
// keep is treated as part of the name: "a." plus 300 c is cut to 255 bytes as a whole.
TEST(SafeFileName, LongNamesAreCutAtACharacterKeepingTheExtension) {
  std::string e;
  for (int i = 0; i < 140; ++i) e += "\xC3\xA9";  // 280 bytes
  struct Case {
    const char* name;
    std::string given;
    std::string saved;
  } cases[] = {
      // 251 bytes leave room for ".pdf"; the 126th é would end at byte 252.
      {"two-byte characters", e + ".pdf", e.substr(0, 250) + ".pdf"},
      {"one byte more shifts the cut", "x" + e + ".pdf", "x" + e.substr(0, 250) + ".pdf"},
      {"ASCII", std::string(300, 'a') + ".txt", std::string(251, 'a') + ".txt"},
      {"no extension", std::string(300, 'b'), std::string(255, 'b')},
      {"a very long extension is part of the name", "a." + std::string(300, 'c'),
       "a." + std::string(253, 'c')},
      {"exactly 255 bytes stay", std::string(251, 'd') + ".txt", std::string(251, 'd') + ".txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every given name here is non-empty, so the content type does not affect the result.
    const std::string saved = SafeFileName(c.given, "application/octet-stream");
    EXPECT_EQ(saved, c.saved);
    // The length limit is checked on its own, apart from the exact expected name.
    EXPECT_LE(saved.size(), 255u);
  }
}

// For n of 1 the name is returned as it is; otherwise " (n)" goes before the last extension. A
// 255-byte name such as 251 a plus ".txt" has no room left, so the 4 bytes of " (2)" are cut from
// the stem: 247 a + " (2)" + ".txt" = 255 bytes.
TEST(NumberedName, TakenNamesGetANumberBeforeTheExtension) {
  struct Case {
    const char* name;
    std::string safe;
    int n;
    std::string numbered;
  } cases[] = {
      {"the first try is the name itself", "report.pdf", 1, "report.pdf"},
      {"second", "report.pdf", 2, "report (2).pdf"},
      {"tenth", "report.pdf", 10, "report (10).pdf"},
      {"without an extension", "README", 3, "README (3)"},
      {"only the last extension", "archive.tar.gz", 2, "archive.tar (2).gz"},
      {"a long name is cut to make room", std::string(251, 'a') + ".txt", 2,
       std::string(247, 'a') + " (2).txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NumberedName(c.safe, c.n), c.numbered);
  }
}

}  // namespace
}  // namespace mirvo::decoding
