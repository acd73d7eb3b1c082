// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tools/automate/Literal.h"

namespace {

using automate::FormatTwips;
using automate::FormatValue;
using automate::ParseLiteral;
using automate::Tokenize;
using platform::Variant;

TEST(Literal, ParsesOrRejects) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    Variant value;
  };
  const Case cases[] = {
      {"zero", "0", true, Variant::Long(0)},
      {"negative", "-42", true, Variant::Long(-42)},
      {"Long max", "2147483647", true, Variant::Long(2147483647)},
      {"Long min", "-2147483648", true,
       Variant::Long(std::numeric_limits<std::int32_t>::min())},
      {"above Long", "2147483648", false, {}},
      {"below Long", "-2147483649", false, {}},
      {"far beyond int64", "123456789012345678901234567890", false, {}},
      {"minus alone", "-", false, {}},
      {"plus sign", "+1", false, {}},
      {"fraction", "1.5", false, {}},
      {"trailing junk", "12x", false, {}},
      {"True", "True", true, Variant::Boolean(true)},
      {"False", "False", true, Variant::Boolean(false)},
      {"lower-case true", "true", false, {}},
      {"bare word", "hello", false, {}},
      {"empty text", "", false, {}},
      {"empty string", R"("")", true, Variant::String("")},
      {"blank inside", R"("a b")", true, Variant::String("a b")},
      {"escapes", R"("\r\n\t\\\"")", true, Variant::String("\r\n\t\\\"")},
      {"hex escapes", R"("\x41\x7f\xFF\x00z")", true,
       Variant::String(std::string("A\x7f\xff\0z", 5))},
      {"lower-case hex", R"("\xc3\xa9")", true, Variant::String("\xc3\xa9")},
      {"raw UTF-8", "\"\xc3\xa9\"", true, Variant::String("\xc3\xa9")},
      {"one hex digit", R"("\x4")", false, {}},
      {"non-hex digit", R"("\x4g")", false, {}},
      {"unknown escape", R"("\q")", false, {}},
      {"unterminated", R"("abc)", false, {}},
      {"ends in backslash", R"("abc\)", false, {}},
      {"escaped closing quote only", R"("abc\")", false, {}},
      {"text after quote", R"("a"b)", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const automate::LiteralResult r = ParseLiteral(c.text);
    EXPECT_EQ(r.ok, c.ok) << r.error;
    // The value is compared only when both the case and the parse succeed, so a failed parse is
    // reported once, by the ok check.
    if (c.ok && r.ok) {
      EXPECT_EQ(r.value, c.value);
    }
    if (!c.ok) {
      EXPECT_FALSE(r.error.empty());
    }
  }
}

// A Single prints in the shortest form that reads back as the same value (0.1f as "0.1"). Strings
// are quoted, and bytes below 0x20 or from 0x7f up print as \xHH in upper case, while a blank and
// ~ print as themselves. A reference prints as the value it points to.
TEST(Literal, FormatsValues) {
  std::int32_t longVar = -7;
  std::string stringVar = "by\nref";
  std::int16_t boolVar = platform::VARIANT_TRUE;
  struct Case {
    const char* name;
    Variant value;
    std::string text;
  };
  const Case cases[] = {
      {"Long", Variant::Long(-2147483647 - 1), "-2147483648"},
      {"Integer", Variant::Integer(32767), "32767"},
      {"Single shortest", Variant::Single(0.1f), "0.1"},
      {"Single third", Variant::Single(7.0f / 3.0f), "2.3333333"},
      {"Single whole", Variant::Single(50000.0f), "50000"},
      {"Single large", Variant::Single(1e20f), "1e+20"},
      {"True", Variant::Boolean(true), "True"},
      {"False", Variant::Boolean(false), "False"},
      {"plain string", Variant::String("USER joe"), "\"USER joe\""},
      {"escaped string", Variant::String("a\r\n\t\\\"b"), R"("a\r\n\t\\\"b")"},
      {"control and high bytes", Variant::String(std::string("\x01\x1f\x7f\xc3\xa9 ~\0", 8)),
       R"("\x01\x1F\x7F\xC3\xA9 ~\x00")"},
      {"Empty", Variant(), "Empty"},
      {"Long reference", Variant::RefLong(&longVar), "-7"},
      {"String reference", Variant::RefString(&stringVar), R"("by\nref")"},
      {"Boolean reference", Variant::RefBoolean(&boolVar), "True"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatValue(c.value), c.text);
  }
}

// Printing all 256 byte values must give printable ASCII only, and parsing that output must give
// back the same 256 bytes.
TEST(Literal, EveryByteSurvivesPrintingAndParsing) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string printed = FormatValue(Variant::String(all));
  for (char c : printed) {
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 && u <= 0x7e) << "unprintable byte " << int{u} << " in output";
  }
  const automate::LiteralResult back = ParseLiteral(printed);
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_EQ(back.value, Variant::String(all));
}

// Whole values print with no decimal point, and fractions print shortest, as with Single.
TEST(Literal, FormatsTwips) {
  struct Case {
    const char* name;
    float twips;
    const char* text;
  };
  const Case cases[] = {
      {"zero", 0.0f, "0"},
      {"whole", 4800.0f, "4800"},
      {"negative whole", -15.0f, "-15"},
      {"half", 500.5f, "500.5"},
      {"tenth", 0.1f, "0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatTwips(c.twips), c.text);
  }
}

// Tokens are split on blanks and tabs. A quoted part stays in one token with its quotes and
// escapes, including the value of a NAME=LITERAL pair, and a trailing carriage return is dropped.
// An unterminated quote fails with an error message.
TEST(Literal, TokenizesScriptLines) {
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"blanks and tabs", " get\t Count  ", true, {"get", "Count"}},
      {"quoted blank", R"(set Text "a b")", true, {"set", "Text", R"("a b")"}},
      {"escaped quote inside", R"(set Text "a \" b" x)", true,
       {"set", "Text", R"("a \" b")", "x"}},
      {"quoted value of a pair", R"(load P Text="x y" Count=3)", true,
       {"load", "P", R"(Text="x y")", "Count=3"}},
      {"carriage return at end", "pump 10\r", true, {"pump", "10"}},
      {"empty", "", true, {}},
      {"unterminated", R"(set Text "a b)", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> tokens;
    std::string error;
    EXPECT_EQ(Tokenize(c.line, tokens, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(tokens, c.tokens);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
