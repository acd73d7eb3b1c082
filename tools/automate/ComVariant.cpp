// SPDX-License-Identifier: MIT
#include "tools/automate/ComVariant.h"

namespace automate::win {

using platform::Variant;
using platform::VarType;

// Sizes the result with a first call that has no output buffer, then converts into a string of
// exactly that many UTF-16 units; empty input returns before either call, so the size query never
// sees a zero length.
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Converts in two calls like Widen, first measuring the UTF-8 size and then filling; a null
// pointer or a zero length gives an empty string.
std::string Narrow(const wchar_t* text, std::size_t length) {
  if (!text || length == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// Takes the length from SysStringLen rather than a terminator, so embedded nulls are kept; a null
// BSTR is an empty string.
std::string Narrow(BSTR text) { return Narrow(text, text ? SysStringLen(text) : 0); }

// VT_BYREF is masked off for the switch and the value is read through the pointer when set, so a
// by-reference I4 and a plain I4 both give a Long.
HRESULT ToPlatform(const VARIANT& in, Variant& out) {
  const bool ref = (V_VT(&in) & VT_BYREF) != 0;
  switch (V_VT(&in) & ~VT_BYREF) {
    case VT_EMPTY:
    case VT_NULL:
      out = Variant();
      return S_OK;
    case VT_I2:
      out = Variant::Integer(ref ? *V_I2REF(&in) : V_I2(&in));
      return S_OK;
    case VT_I4:
      out = Variant::Long(ref ? *V_I4REF(&in) : V_I4(&in));
      return S_OK;
    case VT_INT:
      out = Variant::Long(ref ? *V_INTREF(&in) : V_INT(&in));
      return S_OK;
    case VT_R4:
      out = Variant::Single(ref ? *V_R4REF(&in) : V_R4(&in));
      return S_OK;
    case VT_BOOL:
      out = Variant::Boolean((ref ? *V_BOOLREF(&in) : V_BOOL(&in)) != 0);
      return S_OK;
    case VT_BSTR:
      out = Variant::String(Narrow(ref ? *V_BSTRREF(&in) : V_BSTR(&in)));
      return S_OK;
    case VT_VARIANT:
      // VT_VARIANT only makes sense by reference; it recurses on the pointed-to VARIANT, and a
      // bare or null one is a type mismatch.
      if (ref && V_VARIANTREF(&in)) return ToPlatform(*V_VARIANTREF(&in), out);
      return DISP_E_TYPEMISMATCH;
    case VT_ERROR:
      // DISP_E_PARAMNOTFOUND marks an omitted optional argument, so only that code becomes
      // Missing; any other error code is a mismatch.
      if ((ref ? *V_ERRORREF(&in) : V_ERROR(&in)) == DISP_E_PARAMNOTFOUND) {
        out = Variant::Missing();
        return S_OK;
      }
      return DISP_E_TYPEMISMATCH;
    default: {
      // Other numbers (a script's Double or Byte, say) as the nearest platform type.
      VARIANT v;
      VariantInit(&v);
      // VT_I4 is tried first, so a Byte 7 becomes Long 7; only when that conversion fails is text
      // tried, and hr keeps the last attempt's result.
      HRESULT hr = VariantChangeType(&v, const_cast<VARIANT*>(&in), 0, VT_I4);
      if (SUCCEEDED(hr)) {
        out = Variant::Long(V_I4(&v));
      } else if (SUCCEEDED(hr = VariantChangeType(&v, const_cast<VARIANT*>(&in), 0, VT_BSTR))) {
        out = Variant::String(Narrow(V_BSTR(&v)));
      }
      // Frees the BSTR the second attempt may have allocated; out already holds its own copy.
      VariantClear(&v);
      return FAILED(hr) ? DISP_E_TYPEMISMATCH : S_OK;
    }
  }
}

// The output is initialised first, so every return, including a failure, leaves a valid VARIANT,
// and Empty needs no further work.
HRESULT FromPlatform(const Variant& in, VARIANT& out) {
  VariantInit(&out);
  switch (in.Type()) {
    case VarType::Empty:
      return S_OK;
    case VarType::Integer:
      V_VT(&out) = VT_I2;
      V_I2(&out) = in.AsInteger();
      return S_OK;
    case VarType::Long:
      V_VT(&out) = VT_I4;
      V_I4(&out) = in.AsLong();
      return S_OK;
    case VarType::Single:
      V_VT(&out) = VT_R4;
      V_R4(&out) = in.AsSingle();
      return S_OK;
    case VarType::Boolean:
      V_VT(&out) = VT_BOOL;
      V_BOOL(&out) = in.AsBoolean() ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case VarType::String: {
      const std::wstring w = Widen(in.AsString());
      // An explicit length keeps embedded nulls; a null return is the only allocation failure.
      BSTR b = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
      if (!b) return E_OUTOFMEMORY;
      V_VT(&out) = VT_BSTR;
      V_BSTR(&out) = b;
      return S_OK;
    }
    case VarType::Missing:
      V_VT(&out) = VT_ERROR;
      V_ERROR(&out) = DISP_E_PARAMNOTFOUND;
      return S_OK;
  }
  // Reached only for a type the switch does not list; out is still VT_EMPTY here.
  return DISP_E_TYPEMISMATCH;
}

}  // namespace automate::win
