// SPDX-License-Identifier: MIT
// VARIANT <-> platform::Variant for the Windows automate: the names automate's COM side uses,
// over the conversion the control's own COM server uses (platform/win32/com/VariantConv.h),
// so both sides of the boundary convert alike.
#pragma once

// The platform headers first: the Windows headers define S_OK, VARIANT_TRUE and the like as
// macros, which would otherwise rewrite the platform's constants of the same names.
#include "platform/Variant.h"
#include "platform/win32/com/VariantConv.h"

#include <string>
#include <string_view>

namespace automate::win {

// A value of one of the platform's types (through VT_BYREF, too).
[[nodiscard]] inline HRESULT ToPlatform(const VARIANT& in, platform::Variant& out) {
  return platform::win32::com::FromVariant(in, out);
}
// A new VARIANT (never by reference) the caller clears with VariantClear.
[[nodiscard]] inline HRESULT FromPlatform(const platform::Variant& in, VARIANT& out) {
  VariantInit(&out);
  return platform::win32::com::ToVariant(in, out);
}

[[nodiscard]] inline std::wstring Widen(std::string_view utf8) {
  return platform::win32::com::Utf8ToWide(utf8);
}
[[nodiscard]] inline std::string Narrow(const wchar_t* text, std::size_t length) {
  return text ? platform::win32::com::WideToUtf8(std::wstring_view(text, length)) : std::string();
}
[[nodiscard]] inline std::string Narrow(BSTR text) { return platform::win32::com::BstrToUtf8(text); }

}  // namespace automate::win
