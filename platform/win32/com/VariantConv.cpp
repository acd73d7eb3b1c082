// SPDX-License-Identifier: MIT
#include "platform/win32/com/VariantConv.h"

#include <climits>
#include <cmath>
#include <limits>

namespace platform::win32::com {
namespace {

using platform::Variant;
using platform::VarType;

// A whole number of any width as Integer, Long or (beyond Long) Single.
Variant FromWhole(long long v) {
  // The checks run from narrowest to widest, so each value gets the smallest type that holds it:
  // 300 becomes Integer, 70000 becomes Long, and 5000000000 falls through to Single.
  if (v >= SHRT_MIN && v <= SHRT_MAX) return Variant::Integer(static_cast<std::int16_t>(v));
  if (v >= INT32_MIN && v <= INT32_MAX) return Variant::Long(static_cast<std::int32_t>(v));
  // Beyond the Long range the value is kept only as a float, so digits past float precision are
  // rounded away.
  return Variant::Single(static_cast<float>(v));
}

HRESULT FromDouble(double d, Variant& out) {
  // isfinite comes first, so NaN and infinities never reach the range comparison or the cast. For
  // example, 42.0 passes and becomes Long 42, while 42.5 fails the floor test.
  if (std::isfinite(d) && d == std::floor(d) && d >= INT32_MIN && d <= INT32_MAX) {
    out = Variant::Long(static_cast<std::int32_t>(d));
    return S_OK;
  }
  // This is reached for fractions and for whole numbers outside the Long range: 1e10 fits a float
  // and becomes Single, while 1e300 or infinity returns DISP_E_OVERFLOW and leaves out untouched.
  if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) {
    return DISP_E_OVERFLOW;
  }
  out = Variant::Single(static_cast<float>(d));
  return S_OK;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view text) {
  if (text.empty()) return {};
  // The first call has no output buffer and only measures how many UTF-16 units are needed; the
  // second call fills a buffer of exactly that size. Passing explicit lengths means no terminator
  // is read or written.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
  // A failed measurement, where n is 0, yields an empty string instead of a negative size.
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  }
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  }
  return out;
}

BSTR MakeBstr(std::string_view text) {
  const std::wstring wide = Utf8ToWide(text);
  // SysAllocStringLen takes an explicit length, so embedded nulls survive. The caller owns the
  // result, which is null when allocation fails.
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

std::string BstrToUtf8(BSTR text) {
  if (!text) return {};
  return WideToUtf8(std::wstring_view(text, SysStringLen(text)));
}

HRESULT FromVariant(const VARIANT& in, Variant& out) {
  const VARTYPE vt = V_VT(&in);
  // A reference to another VARIANT is followed recursively, so nested VT_VARIANT|VT_BYREF levels
  // unwrap until a plain value or a typed reference is reached.
  if (vt == (VT_VARIANT | VT_BYREF)) {
    if (!V_VARIANTREF(&in)) return E_POINTER;
    return FromVariant(*V_VARIANTREF(&in), out);
  }
  const bool byRef = (vt & VT_BYREF) != 0;
  // For every other by-reference type the pointer is checked here, once, before any case below
  // dereferences it.
  if (byRef && !V_BYREF(&in)) return E_POINTER;
  switch (vt & ~VT_BYREF) {
    case VT_EMPTY:
      // An empty type with the by-reference bit set has nothing to point at, so it is refused
      // instead of being read as Empty.
      if (byRef) return DISP_E_TYPEMISMATCH;
      out = Variant();
      return S_OK;
    case VT_I2: out = Variant::Integer(byRef ? *V_I2REF(&in) : V_I2(&in)); return S_OK;
    case VT_I4: out = Variant::Long(byRef ? *V_I4REF(&in) : V_I4(&in)); return S_OK;
    case VT_INT: out = Variant::Long(byRef ? *V_INTREF(&in) : V_INT(&in)); return S_OK;
    case VT_R4: out = Variant::Single(byRef ? *V_R4REF(&in) : V_R4(&in)); return S_OK;
    case VT_BOOL:
      // Any nonzero VARIANT_BOOL counts as true, not only VARIANT_TRUE.
      out = Variant::Boolean((byRef ? *V_BOOLREF(&in) : V_BOOL(&in)) != VARIANT_FALSE);
      return S_OK;
    case VT_BSTR: out = Variant::String(BstrToUtf8(byRef ? *V_BSTRREF(&in) : V_BSTR(&in))); return S_OK;
    // Narrow and unsigned integers all widen to long long and go through FromWhole, so a VT_UI1 of
    // 200 becomes Integer and a VT_UI4 of 3000000000 becomes Single.
    case VT_I1: out = FromWhole(byRef ? *V_I1REF(&in) : V_I1(&in)); return S_OK;
    case VT_UI1: out = FromWhole(byRef ? *V_UI1REF(&in) : V_UI1(&in)); return S_OK;
    case VT_UI2: out = FromWhole(byRef ? *V_UI2REF(&in) : V_UI2(&in)); return S_OK;
    case VT_UI4: out = FromWhole(byRef ? *V_UI4REF(&in) : V_UI4(&in)); return S_OK;
    case VT_UINT: out = FromWhole(byRef ? *V_UINTREF(&in) : V_UINT(&in)); return S_OK;
    case VT_I8: out = FromWhole(byRef ? *V_I8REF(&in) : V_I8(&in)); return S_OK;
    case VT_UI8: {
      const ULONGLONG v = byRef ? *V_UI8REF(&in) : V_UI8(&in);
      // Values above LLONG_MAX would turn negative in the cast to long long, so they go straight
      // to Single.
      out = v > static_cast<ULONGLONG>(LLONG_MAX) ? Variant::Single(static_cast<float>(v))
                                                  : FromWhole(static_cast<long long>(v));
      return S_OK;
    }
    case VT_R8: return FromDouble(byRef ? *V_R8REF(&in) : V_R8(&in), out);
    case VT_ERROR:
      if ((byRef ? *V_ERRORREF(&in) : V_ERROR(&in)) == DISP_E_PARAMNOTFOUND) {
        out = Variant::Missing();
        return S_OK;
      }
      return DISP_E_TYPEMISMATCH;
    default: return DISP_E_TYPEMISMATCH;
  }
}

HRESULT ToVariant(const Variant& in, VARIANT& out) {
  // out is initialised first, so every failure path leaves it as VT_EMPTY.
  VariantInit(&out);
  switch (in.Type()) {
    case VarType::Empty: return S_OK;
    case VarType::Integer: V_VT(&out) = VT_I2; V_I2(&out) = in.AsInteger(); return S_OK;
    case VarType::Long: V_VT(&out) = VT_I4; V_I4(&out) = in.AsLong(); return S_OK;
    case VarType::Single: V_VT(&out) = VT_R4; V_R4(&out) = in.AsSingle(); return S_OK;
    case VarType::Boolean:
      V_VT(&out) = VT_BOOL;
      V_BOOL(&out) = in.AsBoolean() ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case VarType::String: {
      BSTR s = MakeBstr(in.AsString());
      if (!s) return E_OUTOFMEMORY;
      V_VT(&out) = VT_BSTR;
      V_BSTR(&out) = s;
      return S_OK;
    }
    case VarType::Missing:
      V_VT(&out) = VT_ERROR;
      V_ERROR(&out) = DISP_E_PARAMNOTFOUND;
      return S_OK;
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT WriteThrough(VARIANT& target, const Variant& value) {
  const VARTYPE vt = V_VT(&target);
  if (!(vt & VT_BYREF) || !V_BYREF(&target)) return E_INVALIDARG;
  if (vt == (VT_VARIANT | VT_BYREF)) {
    VARIANT fresh;
    // The new VARIANT is built before the old contents are cleared, so a failed conversion leaves
    // the target's previous value in place.
    if (const HRESULT hr = ToVariant(value.Deref(), fresh); FAILED(hr)) return hr;
    // Clearing releases whatever the referenced VARIANT held, such as a BSTR, before the bitwise
    // copy hands ownership of fresh's contents to it.
    VariantClear(V_VARIANTREF(&target));
    *V_VARIANTREF(&target) = fresh;
    return S_OK;
  }
  VarType to;
  switch (vt & ~VT_BYREF) {
    case VT_I2: to = VarType::Integer; break;
    case VT_I4: to = VarType::Long; break;
    case VT_R4: to = VarType::Single; break;
    case VT_BOOL: to = VarType::Boolean; break;
    case VT_BSTR: to = VarType::String; break;
    default: return DISP_E_TYPEMISMATCH;
  }
  Variant converted;
  // The coercion runs before anything is written, so a mismatch or overflow leaves the target
  // unchanged.
  if (const HRESULT hr = platform::ChangeType(value, to, converted); FAILED(hr)) return hr;
  switch (to) {
    case VarType::Integer: *V_I2REF(&target) = converted.AsInteger(); break;
    case VarType::Long: *V_I4REF(&target) = converted.AsLong(); break;
    case VarType::Single: *V_R4REF(&target) = converted.AsSingle(); break;
    case VarType::Boolean:
      *V_BOOLREF(&target) = converted.AsBoolean() ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    case VarType::String: {
      BSTR s = MakeBstr(converted.AsString());
      // The new BSTR is made before the old one is freed, so an allocation failure leaves the
      // target's string intact.
      if (!s) return E_OUTOFMEMORY;
      SysFreeString(*V_BSTRREF(&target));
      *V_BSTRREF(&target) = s;
      break;
    }
    default: break;
  }
  return S_OK;
}

// slots_ is sized in the initializer and never resized, so the slot field addresses stored in
// refs_ stay valid for the object's lifetime.
ByRefArguments::ByRefArguments(std::span<Variant> args) : args_(args), slots_(args.size()) {
  refs_.resize(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    Slot& slot = slots_[i];
    // Argument i goes to index size-1-i because DISPPARAMS lists the last argument first; with
    // three arguments, the first goes to refs_[2].
    VARIANTARG& ref = refs_[args.size() - 1 - i];
    VariantInit(&ref);
    switch (args[i].Type()) {
      case VarType::Integer:
        slot.i2 = args[i].AsInteger();
        V_VT(&ref) = VT_I2 | VT_BYREF;
        V_I2REF(&ref) = &slot.i2;
        break;
      case VarType::Long:
        slot.i4 = args[i].AsLong();
        V_VT(&ref) = VT_I4 | VT_BYREF;
        V_I4REF(&ref) = &slot.i4;
        break;
      case VarType::Single:
        slot.r4 = args[i].AsSingle();
        V_VT(&ref) = VT_R4 | VT_BYREF;
        V_R4REF(&ref) = &slot.r4;
        break;
      case VarType::Boolean:
        slot.b = args[i].AsBoolean() ? VARIANT_TRUE : VARIANT_FALSE;
        V_VT(&ref) = VT_BOOL | VT_BYREF;
        V_BOOLREF(&ref) = &slot.b;
        break;
      case VarType::String:
        slot.s = MakeBstr(args[i].AsString());
        // A failure only clears ready_. Construction goes on so that every slot exists and the
        // destructor can free whatever strings were made.
        if (!slot.s) ready_ = false;
        V_VT(&ref) = VT_BSTR | VT_BYREF;
        V_BSTRREF(&ref) = &slot.s;
        break;
      default: ready_ = false; break;
    }
    // In the default case the reference stays VT_EMPTY from VariantInit, so the slot's type is
    // VT_EMPTY and CopyBack skips it.
    slot.type = V_VT(&ref) & ~VT_BYREF;
  }
  params_.rgvarg = refs_.empty() ? nullptr : refs_.data();
  params_.cArgs = static_cast<UINT>(refs_.size());
}

ByRefArguments::~ByRefArguments() {
  // This frees each slot's current BSTR, including one a sink replaced through the reference.
  for (Slot& slot : slots_) SysFreeString(slot.s);
}

HRESULT ByRefArguments::CopyBack() {
  HRESULT first = S_OK;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    Variant value;
    switch (slot.type) {
      case VT_I2: value = Variant::Integer(slot.i2); break;
      case VT_I4: value = Variant::Long(slot.i4); break;
      case VT_R4: value = Variant::Single(slot.r4); break;
      case VT_BOOL: value = Variant::Boolean(slot.b != VARIANT_FALSE); break;
      case VT_BSTR: value = Variant::String(BstrToUtf8(slot.s)); break;
      // Slots of unsupported types leave the caller's variable as it was.
      default: continue;
    }
    // Assign runs for every supported argument even after a failure; only the first failing result
    // is kept.
    const HRESULT hr = args_[i].Assign(value);
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}

}  // namespace platform::win32::com
