// SPDX-License-Identifier: MIT
// VARIANT <-> platform::Variant for the Windows automate and script host. Kept in one small
// file so the conversion the control's own COM server uses can take its place.
#pragma once

// The platform headers first: the Windows headers define S_OK, VARIANT_TRUE and the like as
// macros, which would otherwise rewrite the platform's constants of the same names.
#include "platform/Variant.h"

#include <string>
#include <string_view>

#include <windows.h>
#include <oaidl.h>

namespace automate::win {

// A value of one of the platform's types (through VT_BYREF, too); VT_EMPTY and VT_NULL give
// Empty, VT_ERROR with DISP_E_PARAMNOTFOUND gives Missing. DISP_E_TYPEMISMATCH for a type the
// platform has no counterpart for.
[[nodiscard]] HRESULT ToPlatform(const VARIANT& in, platform::Variant& out);
// A new VARIANT (never by reference) the caller clears with VariantClear.
[[nodiscard]] HRESULT FromPlatform(const platform::Variant& in, VARIANT& out);

[[nodiscard]] std::wstring Widen(std::string_view utf8);
[[nodiscard]] std::string Narrow(const wchar_t* text, std::size_t length);
[[nodiscard]] std::string Narrow(BSTR text);

}  // namespace automate::win
