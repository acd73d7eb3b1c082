// SPDX-License-Identifier: MIT
// VARIANT <-> platform::Variant: the values hosts pass in, the values the control hands out,
// and by-reference event arguments written by a sink and copied back.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Variant.h"
#include "platform/win32/com/VariantConv.h"
#include "tests/windows/com_check.h"

using platform::Variant;
using platform::VarType;
namespace com = platform::win32::com;

namespace {

// Returns an initialised VARIANT with its type set; the caller fills in the value field.
VARIANT Make(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = vt;
  return v;
}

// The input VARIANTs hold only numbers and pointers to locals, nothing allocated, so they are
// copied into the table and never cleared.
void FromVariantCases() {
  struct Case {
    const char* name;
    VARIANT in;
    HRESULT hr;
    Variant want;
  };
  VARIANT i2 = Make(VT_I2);
  V_I2(&i2) = -7;
  VARIANT i4 = Make(VT_I4);
  V_I4(&i4) = 100000;
  VARIANT r4 = Make(VT_R4);
  V_R4(&r4) = 2.5f;
  VARIANT t = Make(VT_BOOL);
  V_BOOL(&t) = VARIANT_TRUE;
  VARIANT ui1 = Make(VT_UI1);
  V_UI1(&ui1) = 200;
  VARIANT ui4 = Make(VT_UI4);
  // 3000000000 exceeds the largest Long, 2147483647, so the conversion falls back to Single.
  V_UI4(&ui4) = 3000000000u;
  VARIANT r8whole = Make(VT_R8);
  V_R8(&r8whole) = 42.0;
  VARIANT r8frac = Make(VT_R8);
  V_R8(&r8frac) = 1.5;
  VARIANT r8huge = Make(VT_R8);
  // 1e300 is far beyond the largest Single, about 3.4e38, so the conversion must fail with
  // DISP_E_OVERFLOW.
  V_R8(&r8huge) = 1e300;
  VARIANT missing = Make(VT_ERROR);
  // DISP_E_PARAMNOTFOUND is how hosts mark an omitted optional argument, so only this code becomes
  // Missing; any other error code is a type mismatch.
  V_ERROR(&missing) = DISP_E_PARAMNOTFOUND;
  VARIANT error = Make(VT_ERROR);
  V_ERROR(&error) = E_FAIL;
  VARIANT null = Make(VT_NULL);
  VARIANT date = Make(VT_DATE);
  V_DATE(&date) = 1.0;
  VARIANT unknown = Make(VT_UNKNOWN);
  V_UNKNOWN(&unknown) = nullptr;
  LONG target = 77;
  VARIANT byref = Make(VT_I4 | VT_BYREF);
  // By-reference input is read through its pointer, so this case must yield 77 as a plain Long.
  V_I4REF(&byref) = &target;
  VARIANT inner = Make(VT_I2);
  V_I2(&inner) = 5;
  VARIANT varref = Make(VT_VARIANT | VT_BYREF);
  V_VARIANTREF(&varref) = &inner;
  VARIANT nullref = Make(VT_BSTR | VT_BYREF);
  // A by-reference VARIANT with a null pointer must be refused with E_POINTER rather than read.
  V_BSTRREF(&nullref) = nullptr;

  const std::vector<Case> cases = {
      {"empty", Make(VT_EMPTY), S_OK, Variant()},
      {"i2", i2, S_OK, Variant::Integer(-7)},
      {"i4", i4, S_OK, Variant::Long(100000)},
      {"r4", r4, S_OK, Variant::Single(2.5f)},
      {"bool", t, S_OK, Variant::Boolean(true)},
      {"ui1 fits Integer", ui1, S_OK, Variant::Integer(200)},
      {"ui4 beyond Long becomes Single", ui4, S_OK, Variant::Single(3000000000.0f)},
      {"whole r8 is Long", r8whole, S_OK, Variant::Long(42)},
      {"fractional r8 is Single", r8frac, S_OK, Variant::Single(1.5f)},
      {"r8 beyond Single", r8huge, DISP_E_OVERFLOW, Variant()},
      {"omitted argument", missing, S_OK, Variant::Missing()},
      {"other error code", error, DISP_E_TYPEMISMATCH, Variant()},
      {"null", null, DISP_E_TYPEMISMATCH, Variant()},
      {"date", date, DISP_E_TYPEMISMATCH, Variant()},
      {"object", unknown, DISP_E_TYPEMISMATCH, Variant()},
      {"by reference", byref, S_OK, Variant::Long(77)},
      {"variant by reference", varref, S_OK, Variant::Integer(5)},
      {"null reference", nullref, E_POINTER, Variant()},
  };
  for (const Case& c : cases) {
    SCOPE(std::string("FromVariant ") + c.name);
    Variant out;
    CHECK_HR(c.hr, com::FromVariant(c.in, out));
    // The wanted value is compared only where success is expected, and a converted value must
    // never remain a reference to the caller's storage.
    if (SUCCEEDED(c.hr)) {
      CHECK(out == c.want);
      CHECK(!out.IsRef());
    }
  }
}

void TextCases() {
  struct Case {
    const char* name;
    std::wstring wide;
    std::string utf8;
  };
  const std::vector<Case> cases = {
      {"empty", L"", ""},
      {"ascii", L"PopServer", "PopServer"},
      {"latin and euro", L"Gr\u00fc\u00dfe \u20ac", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"},
      {"beyond the basic plane", L"\U0001F600", "\xf0\x9f\x98\x80"},
      {"embedded nul", std::wstring(L"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPE(std::string("text ") + c.name);
    // The length is passed explicitly so the embedded-nul case keeps all three characters instead
    // of stopping at the first nul.
    BSTR b = SysAllocStringLen(c.wide.data(), static_cast<UINT>(c.wide.size()));
    VARIANT v = Make(VT_BSTR);
    V_BSTR(&v) = b;
    Variant out;
    CHECK_HR(S_OK, com::FromVariant(v, out));
    CHECK(out.Type() == VarType::String && out.AsString() == c.utf8);
    VARIANT back;
    // Each case also converts back from UTF-8, so the pair must hold both ways; the emoji is one
    // surrogate pair in UTF-16 and four bytes in UTF-8.
    CHECK_HR(S_OK, com::ToVariant(Variant::String(c.utf8), back));
    CHECK(V_VT(&back) == VT_BSTR);
    CHECK(std::wstring(V_BSTR(&back), SysStringLen(V_BSTR(&back))) == c.wide);
    VariantClear(&back);
    VariantClear(&v);
  }
  SCOPE("invalid UTF-8 becomes U+FFFD");
  // The byte 0xFF cannot appear in UTF-8, so only it is replaced and the letters around it
  // survive.
  CHECK(com::Utf8ToWide("a\xff" "b") == L"a\uFFFDb");
}

void ToVariantCases() {
  struct Case {
    const char* name;
    Variant in;
    VARTYPE vt;
  };
  std::int32_t var = 9;
  const std::vector<Case> cases = {
      {"empty", Variant(), VT_EMPTY},
      {"integer", Variant::Integer(-3), VT_I2},
      {"long", Variant::Long(70000), VT_I4},
      {"single", Variant::Single(0.25f), VT_R4},
      {"boolean", Variant::Boolean(true), VT_BOOL},
      {"missing", Variant::Missing(), VT_ERROR},
      {"reference gives its value", Variant::RefLong(&var), VT_I4},
  };
  for (const Case& c : cases) {
    SCOPE(std::string("ToVariant ") + c.name);
    VARIANT v;
    CHECK_HR(S_OK, com::ToVariant(c.in, v));
    CHECK(V_VT(&v) == c.vt);
    Variant back;
    CHECK_HR(S_OK, com::FromVariant(v, back));
    // Deref makes the reference case compare with the referenced value 9 rather than with the
    // reference itself.
    CHECK(back == c.in.Deref());
    // A true Boolean must be stored as VARIANT_TRUE, all bits set, not as 1.
    if (c.vt == VT_BOOL) CHECK(V_BOOL(&v) == VARIANT_TRUE);
    VariantClear(&v);
  }
}

void WriteThroughCases() {
  struct Case {
    const char* name;
    VARTYPE vt;
    Variant value;
    HRESULT hr;
    Variant want;  // what the target holds afterwards
  };
  // Every target starts at 1, VARIANT_FALSE or "old", and a failing write must leave it so; 40000
  // exceeds the Integer maximum 32767, 2.5 rounds to the even 2, and the spaces around " 12 " are
  // ignored.
  const std::vector<Case> cases = {
      {"string into short", VT_I2, Variant::String(" 12 "), S_OK, Variant::Integer(12)},
      {"too big for short", VT_I2, Variant::Long(40000), DISP_E_OVERFLOW, Variant::Integer(1)},
      {"text into long", VT_I4, Variant::String("x"), DISP_E_TYPEMISMATCH, Variant::Long(1)},
      {"long into string", VT_BSTR, Variant::Long(5), S_OK, Variant::String("5")},
      {"number into boolean", VT_BOOL, Variant::Integer(3), S_OK, Variant::Boolean(true)},
      {"rounds half to even", VT_I4, Variant::Single(2.5f), S_OK, Variant::Long(2)},
  };
  for (const Case& c : cases) {
    SCOPE(std::string("WriteThrough ") + c.name);
    SHORT i2 = 1;
    LONG i4 = 1;
    VARIANT_BOOL b = VARIANT_FALSE;
    // s is passed by address, so a successful write replaces it and the free below releases
    // whichever string s then holds.
    BSTR s = SysAllocString(L"old");
    VARIANT target = Make(c.vt | VT_BYREF);
    switch (c.vt) {
      case VT_I2: V_I2REF(&target) = &i2; break;
      case VT_I4: V_I4REF(&target) = &i4; break;
      case VT_BOOL: V_BOOLREF(&target) = &b; break;
      default: V_BSTRREF(&target) = &s; break;
    }
    CHECK_HR(c.hr, com::WriteThrough(target, c.value));
    Variant now;
    CHECK_HR(S_OK, com::FromVariant(target, now));
    CHECK(now == c.want);
    SysFreeString(s);
  }
  SCOPE("WriteThrough needs a reference");
  VARIANT plain = Make(VT_I4);
  // A VARIANT without VT_BYREF has nowhere to write, so WriteThrough returns E_INVALIDARG.
  CHECK_HR(E_INVALIDARG, com::WriteThrough(plain, Variant::Long(1)));
}

void ByRefCases() {
  SCOPE("ByRefArguments");
  std::string text = "before";
  std::int16_t count = 3;
  std::int16_t flag = VARIANT_FALSE;
  Variant args[] = {Variant::RefString(&text), Variant::RefInteger(&count),
                    Variant::RefBoolean(&flag)};
  // Builds by-reference VARIANTs over copies of the three values; Ready reports whether that
  // worked.
  com::ByRefArguments call(args);
  CHECK(call.Ready());
  DISPPARAMS* p = call.Params();
  CHECK(p->cArgs == 3 && p->cNamedArgs == 0);
  // Reversed: the last argument first.
  CHECK(V_VT(&p->rgvarg[0]) == (VT_BOOL | VT_BYREF));
  CHECK(V_VT(&p->rgvarg[1]) == (VT_I2 | VT_BYREF));
  CHECK(V_VT(&p->rgvarg[2]) == (VT_BSTR | VT_BYREF));
  CHECK(std::wstring(*V_BSTRREF(&p->rgvarg[2])) == L"before");
  // A sink changes them, as a host's script would.
  CHECK_HR(S_OK, com::WriteThrough(p->rgvarg[2], Variant::String("after \xe2\x82\xac")));
  CHECK_HR(S_OK, com::WriteThrough(p->rgvarg[1], Variant::String("41")));
  CHECK_HR(S_OK, com::WriteThrough(p->rgvarg[0], Variant::Boolean(true)));
  CHECK(text == "before");  // untouched until copied back
  // CopyBack converts each COM-side value into the variable its Variant refers to: UTF-16 back to
  // UTF-8, 41 into count and VARIANT_TRUE into flag.
  CHECK_HR(S_OK, call.CopyBack());
  CHECK(text == "after \xe2\x82\xac");
  CHECK(count == 41);
  CHECK(flag == VARIANT_TRUE);
}

}  // namespace

int wmain() {
  FromVariantCases();
  TextCases();
  ToVariantCases();
  WriteThroughCases();
  ByRefCases();
  std::printf("%s: %d failure(s)\n", com_check::Failures() ? "FAILED" : "PASSED",
              com_check::Failures());
  // The exit code is 1 when any check failed.
  return com_check::Failures() ? 1 : 0;
}
