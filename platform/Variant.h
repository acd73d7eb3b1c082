// SPDX-License-Identifier: MIT
// Automation values: the types that cross a dispatch interface, and the standard coercions
// between them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/Com.h"

namespace platform {

// Integer = int16, Long = int32, Single = float, Boolean = int16 (True -1, False 0).
// Missing stands for an optional argument the caller left out.
enum class VarType : std::uint8_t { Empty, Integer, Long, Single, Boolean, String, Missing };

[[nodiscard]] std::string_view TypeName(VarType t);

inline constexpr std::int16_t VARIANT_TRUE = -1;
inline constexpr std::int16_t VARIANT_FALSE = 0;

// A value, or a reference to a variable of the caller (by-reference arguments of events and
// methods). Reading a reference reads the variable; Assign writes through it.
class Variant {
 public:
  Variant() = default;

  static Variant Integer(std::int16_t v);
  static Variant Long(std::int32_t v);
  static Variant Single(float v);
  static Variant Boolean(bool v);
  static Variant String(std::string v);
  static Variant Missing();

  static Variant RefInteger(std::int16_t* p);
  static Variant RefLong(std::int32_t* p);
  static Variant RefSingle(float* p);
  // The variable holds VARIANT_TRUE or VARIANT_FALSE.
  static Variant RefBoolean(std::int16_t* p);
  static Variant RefString(std::string* p);

  // The type of the value, or of the referenced variable.
  [[nodiscard]] VarType Type() const;
  [[nodiscard]] bool IsRef() const;

  // Accessors of the value (through a reference, too). Each requires Type() to match.
  [[nodiscard]] std::int16_t AsInteger() const;
  [[nodiscard]] std::int32_t AsLong() const;
  [[nodiscard]] float AsSingle() const;
  [[nodiscard]] bool AsBoolean() const;
  [[nodiscard]] const std::string& AsString() const;

  // The same value without the reference.
  [[nodiscard]] Variant Deref() const;

  // Writes `v` into the referenced variable after coercing it to the variable's type; for a
  // value (not a reference) replaces the value. Fails like ChangeType.
  [[nodiscard]] HResult Assign(const Variant& v);

  // Same type and same value (references compared by their values).
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  struct BoolValue {
    std::int16_t v;
  };
  struct BoolRef {
    std::int16_t* p;
  };
  struct MissingTag {};
  using Storage = std::variant<std::monostate, std::int16_t, std::int32_t, float, BoolValue,
                               std::string, MissingTag, std::int16_t*, std::int32_t*, float*,
                               BoolRef, std::string*>;
  explicit Variant(Storage s) : s_(std::move(s)) {}
  Storage s_;
};

// Converts `in` to type `to` by the standard automation rules:
// - numbers to numbers with range checks (DISP_E_OVERFLOW); Single to Integer or Long rounds
//   half to even;
// - String to a number: blanks around the number are allowed, a decimal fraction and
//   exponent are accepted and rounded as above; anything else is DISP_E_TYPEMISMATCH;
// - Boolean to a number gives -1 or 0; a number to Boolean is True when non-zero;
// - String to Boolean accepts "True"/"False" (any case) or a number;
// - a number or Boolean to String gives its shortest decimal text or "True"/"False";
// - Empty converts to 0, False or ""; Missing converts to nothing (DISP_E_PARAMNOTFOUND).
// The result is always a value, never a reference.
[[nodiscard]] HResult ChangeType(const Variant& in, VarType to, Variant& out);

}  // namespace platform
