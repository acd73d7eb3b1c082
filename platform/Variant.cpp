// SPDX-License-Identifier: MIT
#include "platform/Variant.h"

#include "platform/Text.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>

namespace platform {

namespace {

// Storage alternatives, in declaration order.
enum Index : std::size_t {
  kEmpty,
  kInteger,
  kLong,
  kSingle,
  kBoolean,
  kString,
  kMissing,
  // IsRef tests index >= kRefInteger, so every reference alternative stays after this one and
  // every value alternative before it.
  kRefInteger,
  kRefLong,
  kRefSingle,
  kRefBoolean,
  kRefString,
};

// Only space and tab count as blanks; a newline or other white space makes number text a type
// mismatch.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses "[blanks][sign]digits[.digits][e[sign]digits][blanks]" (digits on at least one side
// of the point). DISP_E_TYPEMISMATCH for any other text, DISP_E_OVERFLOW beyond T. Parsing
// straight into float keeps Single text exact (no double rounding).
template <class T>
HResult ParseNumber(std::string_view text, T& out) {
  // The grammar is checked by hand because from_chars takes no leading '+' or blanks, yet for
  // floating types accepts words such as inf or nan; the sign is stripped here and applied at the
  // end.
  std::string_view s = TrimBlanks(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::size_t i = 0;
  std::size_t mantissaDigits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++mantissaDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++mantissaDigits;
  }
  if (mantissaDigits == 0) return DISP_E_TYPEMISMATCH;
  bool negativeExponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negativeExponent = s[i++] == '-';
    std::size_t expDigits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return DISP_E_TYPEMISMATCH;
  }
  if (i != s.size()) return DISP_E_TYPEMISMATCH;

  T v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // When from_chars reports out of range, a negative exponent means the value was too small and it
  // is stored as 0, while any other case, such as "1e400", is DISP_E_OVERFLOW.
  if (ec == std::errc::result_out_of_range) {
    if (!negativeExponent) return DISP_E_OVERFLOW;
    v = 0;  // too small to represent
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return DISP_E_TYPEMISMATCH;
  }
  // Example: " -1.5e3 " trims to "-1.5e3", the sign is removed, from_chars reads 1500 from
  // "1.5e3", and -1500 is stored.
  out = negative ? -v : v;
  return S_OK;
}

// Rounds to the nearest integer, ties to even, whatever the floating-point rounding mode.
double RoundHalfEven(double v) {
  // Working from floor ignores the rounding mode: 2.5 gives 2, 3.5 gives 4, and -2.5 has floor -3,
  // which fmod finds odd (-1), so it gives -2.
  const double f = std::floor(v);
  const double diff = v - f;
  if (diff > 0.5) return f + 1;
  if (diff < 0.5) return f;
  return std::fmod(f, 2.0) == 0 ? f : f + 1;
}

// A number in range [lo, hi] after rounding, or DISP_E_OVERFLOW.
HResult ToIntegral(double v, double lo, double hi, double& out) {
  if (!std::isfinite(v)) return DISP_E_OVERFLOW;
  const double r = RoundHalfEven(v);
  // The range test is on the rounded value, so for Integer 32767.4 gives 32767, but 32767.5 rounds
  // to 32768 and overflows.
  if (r < lo || r > hi) return DISP_E_OVERFLOW;
  out = r;
  return S_OK;
}

std::string SingleText(float f) {
  char buf[64];
  // to_chars gives the shortest text that reads back as the same float, and the exponent letter is
  // then upper-cased, so 1e20f becomes "1E+20"; a failed conversion gives an empty string.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc()) return {};
  std::string s(buf, end);
  for (char& c : s)
    if (c == 'e') c = 'E';
  return s;
}

// The value of a number or Boolean as a double; false for other types.
bool NumericValue(const Variant& v, double& out) {
  switch (v.Type()) {
    case VarType::Integer: out = v.AsInteger(); return true;
    case VarType::Long: out = v.AsLong(); return true;
    case VarType::Single: out = v.AsSingle(); return true;
    // True is -1, the VARIANT_TRUE convention, so True converted to Integer is -1; Empty counts as
    // 0, and Strings and Missing are left to the caller.
    case VarType::Boolean: out = v.AsBoolean() ? -1.0 : 0.0; return true;
    case VarType::Empty: out = 0; return true;
    default: return false;
  }
}

}  // namespace

std::string_view TypeName(VarType t) {
  switch (t) {
    case VarType::Empty: return "Empty";
    case VarType::Integer: return "Integer";
    case VarType::Long: return "Long";
    case VarType::Single: return "Single";
    case VarType::Boolean: return "Boolean";
    case VarType::String: return "String";
    case VarType::Missing: return "Missing";
  }
  return "Unknown";
}

Variant Variant::Integer(std::int16_t v) {
  return Variant(Storage(std::in_place_index<kInteger>, v));
}
Variant Variant::Long(std::int32_t v) { return Variant(Storage(std::in_place_index<kLong>, v)); }
Variant Variant::Single(float v) { return Variant(Storage(std::in_place_index<kSingle>, v)); }
Variant Variant::Boolean(bool v) {
  return Variant(
      Storage(std::in_place_index<kBoolean>, BoolValue{v ? VARIANT_TRUE : VARIANT_FALSE}));
}
Variant Variant::String(std::string v) {
  return Variant(Storage(std::in_place_index<kString>, std::move(v)));
}
Variant Variant::Missing() { return Variant(Storage(std::in_place_index<kMissing>)); }

// Reference variants keep only the pointer and read or write through it on every access, so the
// target must outlive this Variant and every copy of it.
Variant Variant::RefInteger(std::int16_t* p) {
  return Variant(Storage(std::in_place_index<kRefInteger>, p));
}
Variant Variant::RefLong(std::int32_t* p) {
  return Variant(Storage(std::in_place_index<kRefLong>, p));
}
Variant Variant::RefSingle(float* p) {
  return Variant(Storage(std::in_place_index<kRefSingle>, p));
}
Variant Variant::RefBoolean(std::int16_t* p) {
  return Variant(Storage(std::in_place_index<kRefBoolean>, BoolRef{p}));
}
Variant Variant::RefString(std::string* p) {
  return Variant(Storage(std::in_place_index<kRefString>, p));
}

// A reference reports the type of its target, so kInteger and kRefInteger both give Integer; only
// empty storage falls to the default.
VarType Variant::Type() const {
  switch (s_.index()) {
    case kInteger:
    case kRefInteger:
      return VarType::Integer;
    case kLong:
    case kRefLong: return VarType::Long;
    case kSingle:
    case kRefSingle: return VarType::Single;
    case kBoolean:
    case kRefBoolean: return VarType::Boolean;
    case kString:
    case kRefString: return VarType::String;
    case kMissing: return VarType::Missing;
    default: return VarType::Empty;
  }
}

bool Variant::IsRef() const { return s_.index() >= kRefInteger; }

std::int16_t Variant::AsInteger() const {
  if (auto p = std::get_if<kInteger>(&s_)) return *p;
  if (auto p = std::get_if<kRefInteger>(&s_)) return **p;
  assert(!"AsInteger on a non-Integer");
  return 0;
}

std::int32_t Variant::AsLong() const {
  if (auto p = std::get_if<kLong>(&s_)) return *p;
  if (auto p = std::get_if<kRefLong>(&s_)) return **p;
  assert(!"AsLong on a non-Long");
  return 0;
}

float Variant::AsSingle() const {
  if (auto p = std::get_if<kSingle>(&s_)) return *p;
  if (auto p = std::get_if<kRefSingle>(&s_)) return **p;
  assert(!"AsSingle on a non-Single");
  return 0;
}

bool Variant::AsBoolean() const {
  if (auto p = std::get_if<kBoolean>(&s_)) return p->v != VARIANT_FALSE;
  if (auto p = std::get_if<kRefBoolean>(&s_)) return *p->p != VARIANT_FALSE;
  assert(!"AsBoolean on a non-Boolean");
  return false;
}

const std::string& Variant::AsString() const {
  if (auto p = std::get_if<kString>(&s_)) return *p;
  if (auto p = std::get_if<kRefString>(&s_)) return **p;
  assert(!"AsString on a non-String");
  // With assertions compiled out, a wrong type reads as 0, false or this empty string instead of
  // failing.
  static const std::string empty;
  return empty;
}

// Returns a value Variant holding a copy of the target's current value, detached from the pointer;
// value Variants are returned as they are.
Variant Variant::Deref() const {
  switch (s_.index()) {
    case kRefInteger: return Integer(AsInteger());
    case kRefLong: return Long(AsLong());
    case kRefSingle: return Single(AsSingle());
    case kRefBoolean: return Boolean(AsBoolean());
    case kRefString: return String(AsString());
    default: return *this;
  }
}

// A value Variant takes a dereferenced copy and its type, so assignment never makes it a
// reference. A reference keeps its own type: String "12" into a RefInteger stores 12, while a
// failed conversion returns its error and leaves the target unchanged.
HResult Variant::Assign(const Variant& v) {
  if (!IsRef()) {
    s_ = v.Deref().s_;
    return S_OK;
  }
  Variant converted;
  if (const HResult hr = ChangeType(v, Type(), converted); Failed(hr)) return hr;
  switch (s_.index()) {
    case kRefInteger: *std::get<kRefInteger>(s_) = converted.AsInteger(); break;
    case kRefLong: *std::get<kRefLong>(s_) = converted.AsLong(); break;
    case kRefSingle: *std::get<kRefSingle>(s_) = converted.AsSingle(); break;
    case kRefBoolean:
      *std::get<kRefBoolean>(s_).p = converted.AsBoolean() ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case kRefString: *std::get<kRefString>(s_) = converted.AsString(); break;
    default: break;
  }
  return S_OK;
}

// Types must match exactly, so Integer 1 and Long 1 differ, while a reference equals a value of
// the same type and content; Singles compare as floats, so NaN is unequal to itself.
bool operator==(const Variant& a, const Variant& b) {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case VarType::Integer: return a.AsInteger() == b.AsInteger();
    case VarType::Long: return a.AsLong() == b.AsLong();
    case VarType::Single: return a.AsSingle() == b.AsSingle();
    case VarType::Boolean: return a.AsBoolean() == b.AsBoolean();
    case VarType::String: return a.AsString() == b.AsString();
    case VarType::Empty:
    case VarType::Missing: return true;
  }
  return false;
}

// Missing converts only to Missing, otherwise DISP_E_PARAMNOTFOUND; equal types return a
// dereferenced copy. Other sources are first reduced to a double in number, and the switch below
// builds the target.
HResult ChangeType(const Variant& in, VarType to, Variant& out) {
  const VarType from = in.Type();
  if (from == VarType::Missing) {
    if (to != VarType::Missing) return DISP_E_PARAMNOTFOUND;
    out = Variant::Missing();
    return S_OK;
  }
  if (from == to) {
    out = in.Deref();
    return S_OK;
  }

  double number = 0;
  if (from == VarType::String) {
    const std::string& text = in.AsString();
    // " true " and "FALSE" are accepted after trimming; any other text falls through and is parsed
    // as a number, so "0" gives False and "2" gives True.
    if (to == VarType::Boolean) {
      const std::string_view t = TrimBlanks(text);
      if (EqualsNoCase(t, "True") || EqualsNoCase(t, "False")) {
        out = Variant::Boolean(EqualsNoCase(t, "True"));
        return S_OK;
      }
    }
    if (to == VarType::Single) {
      float f = 0;
      if (const HResult hr = ParseNumber(text, f); Failed(hr)) return hr;
      out = Variant::Single(f);
      return S_OK;
    }
    // Text converted to Empty or Missing is not parsed; number stays 0 and the switch returns a
    // type mismatch.
    if (to == VarType::Integer || to == VarType::Long || to == VarType::Boolean) {
      if (const HResult hr = ParseNumber(text, number); Failed(hr)) return hr;
    }
  } else if (!NumericValue(in, number)) {
    return DISP_E_TYPEMISMATCH;
  }

  switch (to) {
    case VarType::Integer: {
      double r = 0;
      if (const HResult hr = ToIntegral(number, -32768.0, 32767.0, r); Failed(hr)) return hr;
      out = Variant::Integer(static_cast<std::int16_t>(r));
      return S_OK;
    }
    case VarType::Long: {
      double r = 0;
      if (const HResult hr = ToIntegral(number, -2147483648.0, 2147483647.0, r); Failed(hr))
        return hr;
      out = Variant::Long(static_cast<std::int32_t>(r));
      return S_OK;
    }
    case VarType::Single: {
      if (std::isfinite(number) && std::fabs(number) > std::numeric_limits<float>::max())
        return DISP_E_OVERFLOW;
      out = Variant::Single(static_cast<float>(number));
      return S_OK;
    }
    case VarType::Boolean:
      // Any nonzero number is True, so 0.5 or a parsed "-3" both give True.
      out = Variant::Boolean(number != 0);
      return S_OK;
    case VarType::String:
      switch (from) {
        // Empty becomes the empty string; a Long prints in plain decimal, e.g. -70000 as "-70000",
        // and a Boolean as "True" or "False" rather than as -1 or 0.
        case VarType::Empty: out = Variant::String(""); return S_OK;
        case VarType::Integer: out = Variant::String(std::to_string(in.AsInteger())); return S_OK;
        case VarType::Long: out = Variant::String(std::to_string(in.AsLong())); return S_OK;
        case VarType::Single: out = Variant::String(SingleText(in.AsSingle())); return S_OK;
        case VarType::Boolean:
          out = Variant::String(in.AsBoolean() ? "True" : "False");
          return S_OK;
        default: return DISP_E_TYPEMISMATCH;
      }
    case VarType::Empty:
    case VarType::Missing: return DISP_E_TYPEMISMATCH;
  }
  return DISP_E_TYPEMISMATCH;
}

}  // namespace platform
