// SPDX-License-Identifier: MIT
// Automation values: coercions, references and equality; the in-memory property bag.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "platform/PropertyBag.h"
#include "platform/Variant.h"

namespace platform {
namespace {

using V = Variant;

// One coercion: the input, the target type, the expected result code, and the expected value.
struct CoerceCase {
  const char* name;
  Variant in;
  VarType to;
  HResult hr;
  Variant out;  // checked only on success
};

// out starts as a String, so a successful call must replace both its type and its value. The
// result must be a plain value of the target type and equal to the expected value by Variant ==.
void CheckCoercions(std::initializer_list<CoerceCase> cases) {
  for (const CoerceCase& c : cases) {
    SCOPED_TRACE(c.name);
    Variant out = V::String("untouched");
    const HResult hr = ChangeType(c.in, c.to, out);
    EXPECT_EQ(hr, c.hr) << DescribeResult(hr);
    // The value is checked only if both the expected and the actual code mean success. A mismatch
    // in codes is already reported above.
    if (Succeeded(c.hr) && Succeeded(hr)) {
      EXPECT_EQ(out.Type(), c.to);
      EXPECT_FALSE(out.IsRef());
      EXPECT_TRUE(out == c.out) << TypeName(out.Type());
    }
  }
}

TEST(ChangeType, StringToNumber) {
  CheckCoercions({
      {"plain", V::String("12"), VarType::Integer, S_OK, V::Integer(12)},
      {"blanks around", V::String(" 12 "), VarType::Integer, S_OK, V::Integer(12)},
      {"tabs and minus", V::String("\t-7\t"), VarType::Integer, S_OK, V::Integer(-7)},
      {"plus sign", V::String("+5"), VarType::Long, S_OK, V::Long(5)},
      {"half rounds to even down", V::String("2.5"), VarType::Integer, S_OK, V::Integer(2)},
      {"half rounds to even up", V::String("1.5"), VarType::Integer, S_OK, V::Integer(2)},
      {"negative half", V::String("-2.5"), VarType::Long, S_OK, V::Long(-2)},
      {"above half", V::String("2.51"), VarType::Long, S_OK, V::Long(3)},
      {"zero point five", V::String("0.5"), VarType::Integer, S_OK, V::Integer(0)},
      {"exponent", V::String("1e3"), VarType::Integer, S_OK, V::Integer(1000)},
      {"fraction and exponent", V::String("1.5E1"), VarType::Long, S_OK, V::Long(15)},
      {"negative exponent", V::String("25e-1"), VarType::Long, S_OK, V::Long(2)},
      {"leading point", V::String(".75"), VarType::Integer, S_OK, V::Integer(1)},
      {"trailing point", V::String("4."), VarType::Integer, S_OK, V::Integer(4)},
      {"tiny exponent", V::String("1e-400"), VarType::Single, S_OK, V::Single(0)},
      {"single", V::String(" 0.25 "), VarType::Single, S_OK, V::Single(0.25f)},
      {"integer max", V::String("32767"), VarType::Integer, S_OK, V::Integer(32767)},
      {"integer min", V::String("-32768"), VarType::Integer, S_OK, V::Integer(-32768)},
      {"integer min half", V::String("-32768.5"), VarType::Integer, S_OK, V::Integer(-32768)},
      {"long max", V::String("2147483647"), VarType::Long, S_OK, V::Long(2147483647)},
      {"long min", V::String("-2147483648"), VarType::Long, S_OK,
       V::Long(std::numeric_limits<std::int32_t>::min())},

      {"integer max plus one", V::String("32768"), VarType::Integer, DISP_E_OVERFLOW, {}},
      {"integer min minus one", V::String("-32769"), VarType::Integer, DISP_E_OVERFLOW, {}},
      {"rounds past integer max", V::String("32767.5"), VarType::Integer, DISP_E_OVERFLOW, {}},
      {"long max plus one", V::String("2147483648"), VarType::Long, DISP_E_OVERFLOW, {}},
      {"long by exponent", V::String("1e10"), VarType::Long, DISP_E_OVERFLOW, {}},
      {"beyond double", V::String("1e400"), VarType::Long, DISP_E_OVERFLOW, {}},
      {"beyond single", V::String("3.5e38"), VarType::Single, DISP_E_OVERFLOW, {}},

      {"empty", V::String(""), VarType::Integer, DISP_E_TYPEMISMATCH, {}},
      {"blanks only", V::String("  "), VarType::Long, DISP_E_TYPEMISMATCH, {}},
      {"word", V::String("abc"), VarType::Integer, DISP_E_TYPEMISMATCH, {}},
      {"trailing junk", V::String("12abc"), VarType::Integer, DISP_E_TYPEMISMATCH, {}},
      {"inner blank", V::String("1 2"), VarType::Integer, DISP_E_TYPEMISMATCH, {}},
      {"two signs", V::String("--1"), VarType::Integer, DISP_E_TYPEMISMATCH, {}},
      {"sign only", V::String("+"), VarType::Integer, DISP_E_TYPEMISMATCH, {}},
      {"point only", V::String("."), VarType::Single, DISP_E_TYPEMISMATCH, {}},
      {"exponent without digits", V::String("1e"), VarType::Integer, DISP_E_TYPEMISMATCH, {}},
      {"exponent only", V::String("e3"), VarType::Integer, DISP_E_TYPEMISMATCH, {}},
      {"hex", V::String("0x10"), VarType::Long, DISP_E_TYPEMISMATCH, {}},
      {"infinity word", V::String("inf"), VarType::Single, DISP_E_TYPEMISMATCH, {}},
      {"nan word", V::String("nan"), VarType::Single, DISP_E_TYPEMISMATCH, {}},
      {"newline is not a blank", V::String("12\n"), VarType::Integer, DISP_E_TYPEMISMATCH, {}},
  });
}

// Narrowing checks the range of the target type. Single values round half to even, and NaN or an
// infinity is an overflow for Integer and Long. True converts to -1 in every numeric type. Any
// non-zero number, a fraction included, converts to True.
TEST(ChangeType, NumberToNumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  CheckCoercions({
      {"long fits integer", V::Long(-32768), VarType::Integer, S_OK, V::Integer(-32768)},
      {"long too big for integer", V::Long(40000), VarType::Integer, DISP_E_OVERFLOW, {}},
      {"long too small for integer", V::Long(-40000), VarType::Integer, DISP_E_OVERFLOW, {}},
      {"integer widens", V::Integer(-5), VarType::Long, S_OK, V::Long(-5)},
      {"single half even down", V::Single(2.5f), VarType::Long, S_OK, V::Long(2)},
      {"single half even up", V::Single(1.5f), VarType::Integer, S_OK, V::Integer(2)},
      {"negative single half", V::Single(-1.5f), VarType::Integer, S_OK, V::Integer(-2)},
      {"single too big for long", V::Single(2147483648.0f), VarType::Long, DISP_E_OVERFLOW, {}},
      {"single nan to integer", V::Single(nan), VarType::Integer, DISP_E_OVERFLOW, {}},
      {"single inf to integer", V::Single(inf), VarType::Integer, DISP_E_OVERFLOW, {}},
      {"single -inf to long", V::Single(-inf), VarType::Long, DISP_E_OVERFLOW, {}},
      {"long to single", V::Long(16), VarType::Single, S_OK, V::Single(16)},
      {"true to integer", V::Boolean(true), VarType::Integer, S_OK, V::Integer(-1)},
      {"true to long", V::Boolean(true), VarType::Long, S_OK, V::Long(-1)},
      {"true to single", V::Boolean(true), VarType::Single, S_OK, V::Single(-1)},
      {"false to integer", V::Boolean(false), VarType::Integer, S_OK, V::Integer(0)},
      {"zero to boolean", V::Integer(0), VarType::Boolean, S_OK, V::Boolean(false)},
      {"non-zero to boolean", V::Long(7), VarType::Boolean, S_OK, V::Boolean(true)},
      {"fraction to boolean", V::Single(0.25f), VarType::Boolean, S_OK, V::Boolean(true)},
  });
}

// "true" and "false" are matched in any case. Other text converts to Boolean through its number,
// so "2.5" is True and "yes" is a mismatch. Single to text gives the shortest form: 0.1f becomes
// "0.1", and 250 gets no decimal point.
TEST(ChangeType, ToAndFromTextAndBoolean) {
  CheckCoercions({
      {"true text", V::String("True"), VarType::Boolean, S_OK, V::Boolean(true)},
      {"lower case true", V::String("true"), VarType::Boolean, S_OK, V::Boolean(true)},
      {"upper case false", V::String("FALSE"), VarType::Boolean, S_OK, V::Boolean(false)},
      {"number text zero", V::String("0"), VarType::Boolean, S_OK, V::Boolean(false)},
      {"number text fraction", V::String("2.5"), VarType::Boolean, S_OK, V::Boolean(true)},
      {"other word", V::String("yes"), VarType::Boolean, DISP_E_TYPEMISMATCH, {}},
      {"empty to boolean", V::String(""), VarType::Boolean, DISP_E_TYPEMISMATCH, {}},
      {"true to text", V::Boolean(true), VarType::String, S_OK, V::String("True")},
      {"false to text", V::Boolean(false), VarType::String, S_OK, V::String("False")},
      {"integer to text", V::Integer(-12), VarType::String, S_OK, V::String("-12")},
      {"long to text", V::Long(2147483647), VarType::String, S_OK, V::String("2147483647")},
      {"single to text", V::Single(1.5f), VarType::String, S_OK, V::String("1.5")},
      {"inexact single to text", V::Single(0.1f), VarType::String, S_OK, V::String("0.1")},
      {"whole single to text", V::Single(250.0f), VarType::String, S_OK, V::String("250")},
  });
}

// Empty converts to zero, False or an empty string. Missing converts only to Missing; every other
// target, Empty included, gives DISP_E_PARAMNOTFOUND.
TEST(ChangeType, EmptyAndMissing) {
  CheckCoercions({
      {"empty to integer", V(), VarType::Integer, S_OK, V::Integer(0)},
      {"empty to long", V(), VarType::Long, S_OK, V::Long(0)},
      {"empty to single", V(), VarType::Single, S_OK, V::Single(0)},
      {"empty to boolean", V(), VarType::Boolean, S_OK, V::Boolean(false)},
      {"empty to string", V(), VarType::String, S_OK, V::String("")},
      {"missing to missing", V::Missing(), VarType::Missing, S_OK, V::Missing()},
      {"missing to integer", V::Missing(), VarType::Integer, DISP_E_PARAMNOTFOUND, {}},
      {"missing to string", V::Missing(), VarType::String, DISP_E_PARAMNOTFOUND, {}},
      {"missing to empty", V::Missing(), VarType::Empty, DISP_E_PARAMNOTFOUND, {}},
  });
}

TEST(ChangeType, SingleTextRoundTrips) {
  // The values include the largest float, the smallest normal float, the subnormal 1e-45 and 2^24,
  // which are the edges where short decimal text most easily fails to round-trip.
  const float values[] = {1.0f / 3,  -2.0f / 7, 1e-30f,     3.4028235e38f, 1.17549435e-38f,
                          16777216.f, 0.1f,     123456.79f, -0.0001f,      1e-45f};
  for (float f : values) {
    SCOPED_TRACE(f);
    Variant text, back;
    ASSERT_EQ(ChangeType(V::Single(f), VarType::String, text), S_OK);
    ASSERT_EQ(ChangeType(text, VarType::Single, back), S_OK) << text.AsString();
    // Comparing bit patterns demands an exact return: a last-bit difference, or a sign lost on a
    // small value, fails.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back.AsSingle()), std::bit_cast<std::uint32_t>(f))
        << text.AsString();
  }
}

TEST(Variant, ReferencesReadAndWriteTheVariable) {
  std::int16_t i = 5;
  std::int32_t l = 6;
  float s = 7;
  std::int16_t b = VARIANT_FALSE;
  std::string str = "x";

  // The reference reads the variable on each access, so the change to 9 shows. Type reports the
  // variable's type, and IsRef is true.
  Variant ri = V::RefInteger(&i);
  EXPECT_TRUE(ri.IsRef());
  EXPECT_EQ(ri.Type(), VarType::Integer);
  i = 9;
  EXPECT_EQ(ri.AsInteger(), 9);
  // Deref takes a copy of the current value, so later changes to i do not reach it.
  const Variant copy = ri.Deref();
  EXPECT_FALSE(copy.IsRef());
  i = 10;
  EXPECT_EQ(copy.AsInteger(), 9);
  // Equality goes through the reference to the variable's current value, 10.
  EXPECT_TRUE(ri == V::Integer(10));

  // Assigning through a reference converts to the variable's type with the same rules as
  // ChangeType, so " 12 " stores 12.
  EXPECT_EQ(ri.Assign(V::String(" 12 ")), S_OK);
  EXPECT_EQ(i, 12);
  // 70000 does not fit the Integer's 16 bits, so the call fails and i is not changed.
  EXPECT_EQ(ri.Assign(V::Long(70000)), DISP_E_OVERFLOW);
  EXPECT_EQ(i, 12) << "a failed assignment leaves the variable alone";
  EXPECT_EQ(ri.Assign(V::String("abc")), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(i, 12);

  Variant rl = V::RefLong(&l);
  // 2.5 rounds half to even, giving 2.
  EXPECT_EQ(rl.Assign(V::Single(2.5f)), S_OK);
  EXPECT_EQ(l, 2);

  Variant rs = V::RefSingle(&s);
  // True converts to -1.
  EXPECT_EQ(rs.Assign(V::Boolean(true)), S_OK);
  EXPECT_EQ(s, -1.0f);

  Variant rb = V::RefBoolean(&b);
  EXPECT_EQ(rb.Type(), VarType::Boolean);
  // A non-zero Integer converts to True, which is stored as VARIANT_TRUE.
  EXPECT_EQ(rb.Assign(V::Integer(5)), S_OK);
  EXPECT_EQ(b, VARIANT_TRUE);
  EXPECT_EQ(rb.Assign(V::String("false")), S_OK);
  EXPECT_EQ(b, VARIANT_FALSE);

  Variant rstr = V::RefString(&str);
  EXPECT_EQ(rstr.Assign(V::Boolean(true)), S_OK);
  EXPECT_EQ(str, "True");
  // Missing cannot convert to String, so str keeps "True".
  EXPECT_EQ(rstr.Assign(V::Missing()), DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(str, "True");

  // Assigning from another reference reads that variable.
  EXPECT_EQ(rstr.Assign(rl), S_OK);
  // rl refers to l, which holds 2 from the earlier assignment.
  EXPECT_EQ(str, "2");

  Variant out;
  // Converting from a reference gives a plain value, not a reference.
  ASSERT_EQ(ChangeType(rstr, VarType::Long, out), S_OK);
  EXPECT_FALSE(out.IsRef());
  EXPECT_EQ(out.AsLong(), 2);
}

TEST(Variant, AssignToAValueReplacesItWhole) {
  Variant v = V::Integer(1);
  // A variant that is not a reference takes the source's type too, here changing Integer to
  // String.
  EXPECT_EQ(v.Assign(V::String("text")), S_OK);
  EXPECT_EQ(v.Type(), VarType::String);
  EXPECT_EQ(v.AsString(), "text");

  std::int32_t l = 3;
  EXPECT_EQ(v.Assign(V::RefLong(&l)), S_OK);
  EXPECT_FALSE(v.IsRef()) << "a value takes the referenced value, not the reference";
  l = 4;
  EXPECT_EQ(v.AsLong(), 3);
}

// The cases cover type and value: types must match, so Integer 1 and Long 1 differ, and a
// reference compares by its variable's value. Each case is checked in both orders to show that ==
// is symmetric.
TEST(Variant, Equality) {
  struct Case {
    const char* name;
    Variant a, b;
    bool equal;
  };
  // text must outlive cases, because the RefString case points at it.
  std::string text = "abc";
  const Case cases[] = {
      {"same integer", V::Integer(1), V::Integer(1), true},
      {"integer and long differ", V::Integer(1), V::Long(1), false},
      {"different values", V::Long(1), V::Long(2), false},
      {"strings are case-sensitive", V::String("a"), V::String("A"), false},
      {"reference equals value", V::RefString(&text), V::String("abc"), true},
      {"booleans", V::Boolean(true), V::Boolean(true), true},
      {"empties", V(), V(), true},
      {"missings", V::Missing(), V::Missing(), true},
      {"empty is not missing", V(), V::Missing(), false},
      {"empty is not zero", V(), V::Integer(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

// Names are matched without regard to case. An absent name yields the default with S_OK. A stored
// value comes back unconverted even when the default has another type. Reads records each name as
// spelled in the call, in call order, including names that fell back to the default.
TEST(MemoryPropertyBag, ReadsSavedValueOrDefaultAndRecordsNames) {
  MemoryPropertyBag bag;
  bag.Put("Host", V::String("pop.example"));

  Variant v;
  EXPECT_EQ(bag.Read("HOST", v, V::String("fallback")), S_OK);
  EXPECT_TRUE(v == V::String("pop.example"));
  EXPECT_EQ(bag.Read("Port", v, V::Integer(110)), S_OK);
  EXPECT_TRUE(v == V::Integer(110));

  bag.Put("Timeout", V::String("30"));
  EXPECT_EQ(bag.Read("Timeout", v, V::Long(0)), S_OK);
  EXPECT_TRUE(v == V::String("30")) << "the stored value comes back as stored";

  EXPECT_EQ(bag.Reads(), (std::vector<std::string>{"HOST", "Port", "Timeout"}));
}

// Write stores a value only when it differs from its default by Variant ==, so the type counts.
// Writing a value equal to the default removes any stored one. Values() holds lowercase names,
// while Writes() logs every call as made.
TEST(MemoryPropertyBag, WriteKeepsOnlyValuesThatDifferFromTheirDefault) {
  MemoryPropertyBag bag;
  EXPECT_EQ(bag.Write("Port", V::Integer(995), V::Integer(110)), S_OK);
  EXPECT_EQ(bag.Write("Host", V::String(""), V::String("")), S_OK);
  ASSERT_EQ(bag.Values().size(), 1u);
  EXPECT_TRUE(bag.Values().at("port") == V::Integer(995));

  // Writing the default again drops the earlier saved value.
  EXPECT_EQ(bag.Write("PORT", V::Integer(110), V::Integer(110)), S_OK);
  EXPECT_TRUE(bag.Values().empty());

  // A value of another type than its default is not equal to it.
  EXPECT_EQ(bag.Write("Port", V::Long(110), V::Integer(110)), S_OK);
  EXPECT_EQ(bag.Values().count("port"), 1u);

  // All four calls are logged, including the two that stored nothing.
  ASSERT_EQ(bag.Writes().size(), 4u);
  EXPECT_EQ(bag.Writes()[1].name, "Host");
  EXPECT_TRUE(bag.Writes()[2].value == V::Integer(110));
  EXPECT_TRUE(bag.Writes()[3].defaultValue == V::Integer(110));

  Variant v;
  // The stored Long 110 is returned even though the default is Empty.
  EXPECT_EQ(bag.Read("port", v, V()), S_OK);
  EXPECT_TRUE(v == V::Long(110));
}

TEST(MemoryPropertyBag, WriteThroughAReferenceStoresTheValue) {
  MemoryPropertyBag bag;
  std::string text = "before";
  // The bag stores a plain copy of the referenced text as it was at the time of the call, so the
  // later change to text does not reach it.
  EXPECT_EQ(bag.Write("Name", V::RefString(&text), V::String("")), S_OK);
  text = "after";
  ASSERT_EQ(bag.Values().count("name"), 1u);
  EXPECT_FALSE(bag.Values().at("name").IsRef());
  EXPECT_EQ(bag.Values().at("name").AsString(), "before");
}

}  // namespace
}  // namespace platform
