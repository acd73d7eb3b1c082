// SPDX-License-Identifier: MIT
// Automation values across the Windows boundary: VARIANT (UTF-16 BSTR) <-> platform::Variant
// (UTF-8 text), and the by-reference arguments an event hands to a host's sink.
//
// platform/ headers must come before <windows.h> in every translation unit: its macros
// (S_OK, E_FAIL, ...) would otherwise rewrite the framework's own constants of those names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Variant.h"

#include <windows.h>
#include <oleauto.h>

namespace platform::win32::com {

// UTF-8 <-> UTF-16. Invalid UTF-8 becomes U+FFFD; lone surrogates become U+FFFD.
[[nodiscard]] std::wstring Utf8ToWide(std::string_view text);
[[nodiscard]] std::string WideToUtf8(std::wstring_view text);
// A new BSTR holding `text`; null when out of memory.
[[nodiscard]] BSTR MakeBstr(std::string_view text);
[[nodiscard]] std::string BstrToUtf8(BSTR text);  // a null BSTR is ""

// A VARIANT as a value of ours (never a reference): a VT_BYREF VARIANT is read through, also
// VT_VARIANT|VT_BYREF. VT_EMPTY is Empty, VT_ERROR holding DISP_E_PARAMNOTFOUND (how hosts
// pass an omitted optional argument) is Missing. Integers of other widths become Integer or
// Long when they fit, else Single (so a later coercion to Integer/Long reports
// DISP_E_OVERFLOW); VT_R8 becomes Long when it is a whole number in range, else Single
// (DISP_E_OVERFLOW beyond Single). Anything else (VT_NULL, objects, arrays, dates, currency)
// is DISP_E_TYPEMISMATCH.
[[nodiscard]] HRESULT FromVariant(const VARIANT& in, platform::Variant& out);

// Our value as a new VARIANT the caller clears with VariantClear: Integer VT_I2, Long VT_I4,
// Single VT_R4, Boolean VT_BOOL, String VT_BSTR, Empty VT_EMPTY, Missing VT_ERROR
// (DISP_E_PARAMNOTFOUND). `out` is overwritten without being cleared. E_OUTOFMEMORY when
// the BSTR cannot be made.
[[nodiscard]] HRESULT ToVariant(const platform::Variant& in, VARIANT& out);

// Writes `value` through a VT_BYREF VARIANT (a host's sink does this for an event's
// by-reference argument), coerced to the referenced type by the automation rules
// (DISP_E_TYPEMISMATCH, DISP_E_OVERFLOW); an old BSTR there is freed. A VT_VARIANT|VT_BYREF
// target takes the value with its own type. E_INVALIDARG when `target` is not by reference.
[[nodiscard]] HRESULT WriteThrough(VARIANT& target, const platform::Variant& value);

// The arguments of one event call: a VT_BYREF VARIANT per argument over a copy of the
// control's variable, in the reversed order DISPPARAMS wants. After the sinks ran, CopyBack
// writes what they left there into the control's variables.
class ByRefArguments {
 public:
  // `args` in declaration order; each is a reference to the raising code's variable (a value
  // is passed by reference to a copy, and CopyBack writes the copy into it).
  explicit ByRefArguments(std::span<platform::Variant> args);
  ~ByRefArguments();
  ByRefArguments(const ByRefArguments&) = delete;
  ByRefArguments& operator=(const ByRefArguments&) = delete;

  // False when an argument has a type a VARIANT cannot carry or memory ran out.
  [[nodiscard]] bool Ready() const { return ready_; }
  [[nodiscard]] DISPPARAMS* Params() { return &params_; }
  // Stores each sink-changed value into the control's variable. The first failed coercion
  // is returned; the other arguments are still copied.
  HRESULT CopyBack();

 private:
  struct Slot {
    VARTYPE type = VT_EMPTY;
    SHORT i2 = 0;
    LONG i4 = 0;
    FLOAT r4 = 0;
    VARIANT_BOOL b = VARIANT_FALSE;
    BSTR s = nullptr;
  };
  std::span<platform::Variant> args_;
  std::vector<Slot> slots_;       // declaration order; stable addresses after construction
  std::vector<VARIANTARG> refs_;  // reversed order
  DISPPARAMS params_{};
  bool ready_ = true;
};

}  // namespace platform::win32::com
