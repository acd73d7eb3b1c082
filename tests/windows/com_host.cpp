// SPDX-License-Identifier: MIT
// A COM host's whole use of the server, on the test control in comfixture.dll (built from the
// same COM objects and entry points as mirvo.dll): registration, creation by programmatic
// identifier, late-bound calls and their errors, events through a connection point with
// by-reference arguments, both saved forms, and unregistration leaving the registry as it was.
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/Variant.h"
#include "platform/win32/com/VariantConv.h"
#include "tests/windows/com_check.h"
#include "tests/windows/com_guid.h"
#include "tests/windows/com_fixture_control.h"

#include <ocidl.h>
#include <olectl.h>

namespace com = platform::win32::com;

namespace {

using com_guid::GuidText;
using com_guid::ToGuid;

// These are the Windows GUID forms of the fixture identifiers, made once during static
// initialization by copying their bytes.
const GUID kClsid = ToGuid(com_fixture::kClsid);
const GUID kIid = ToGuid(com_fixture::kIid);
const GUID kEventIid = ToGuid(com_fixture::kEventIid);

// Every key and value below a registry key, `depth` levels deep (-1: all), as lines
// "key|name|type|data".
void Snapshot(HKEY root, const std::wstring& path, std::set<std::wstring>& out, int depth = -1) {
  HKEY h = nullptr;
  // A key that cannot be opened adds nothing, not even its path, so a key that exists before but
  // not after shows up as "removed".
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return;
  out.insert(path);
  for (DWORD i = 0;; ++i) {
    wchar_t name[16384];
    DWORD nameLen = 16384;
    BYTE data[4096];
    DWORD dataLen = sizeof data;
    DWORD type = 0;
    // nameLen and dataLen are reset on every pass because RegEnumValueW overwrites them with the
    // lengths it actually found.
    const LSTATUS rc = RegEnumValueW(h, i, name, &nameLen, nullptr, &type, data, &dataLen);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // ERROR_MORE_DATA means the data is larger than 4096 bytes. The line still records the key,
    // the value name and the type, only without the data.
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) break;
    std::wstring line = path + L"|" + std::wstring(name, nameLen) + L"|" + std::to_wstring(type);
    if (rc == ERROR_SUCCESS) {
      // The data is taken as UTF-16 units whatever its type; for example, a 4-byte DWORD becomes
      // two units. Only equality between two snapshots matters here.
      line += L"|" + std::wstring(reinterpret_cast<wchar_t*>(data), dataLen / sizeof(wchar_t));
    }
    out.insert(line);
  }
  // Subkey names are collected first and the recursion runs after RegCloseKey, so open handles do
  // not pile up down the tree.
  std::vector<std::wstring> subkeys;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD len = 256;
    if (RegEnumKeyExW(h, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    subkeys.emplace_back(name, len);
  }
  RegCloseKey(h);
  for (const auto& k : subkeys) {
    // At depth 0 a child is recorded by name only. Starting from -1, depth never reaches 0, so the
    // whole tree is read. For example, depth 0 on Software\Classes\CLSID records each CLSID key
    // name but none of its contents.
    if (depth == 0) {
      out.insert(path + L"\\" + k);
    } else {
      Snapshot(root, path + L"\\" + k, out, depth - 1);
    }
  }
}

struct RegistryState {
  std::set<std::wstring> machine;
  std::set<std::wstring> user;
};

// The user's classes whole. Of the machine's thousands of classes: every key name at the top
// and directly below CLSID, TypeLib and Interface (a key written anywhere there shows), and
// whole the keys of the test control's own identifiers.
RegistryState Classes() {
  RegistryState s;
  const std::wstring classes = L"Software\\Classes";
  // The top-level names of the machine's classes catch a new ProgID key such as ComFixture.Probe.
  Snapshot(HKEY_LOCAL_MACHINE, classes, s.machine, 0);
  for (const wchar_t* list : {L"\\CLSID", L"\\TypeLib", L"\\Interface"}) {
    Snapshot(HKEY_LOCAL_MACHINE, classes + list, s.machine, 0);
  }
  // The control's own keys are read to their full depth, so any value left inside them shows up.
  for (const std::wstring& own :
       {L"\\CLSID\\" + GuidText(kClsid), L"\\TypeLib\\" + GuidText(ToGuid(com_fixture::kLibId)),
        L"\\Interface\\" + GuidText(kIid), L"\\Interface\\" + GuidText(kEventIid),
        std::wstring(L"\\ComFixture.Probe")}) {
    Snapshot(HKEY_LOCAL_MACHINE, classes + own, s.machine);
  }
  Snapshot(HKEY_CURRENT_USER, classes, s.user);
  return s;
}

// Reports what `after` has that `before` has not, and the other way round.
bool SameRegistry(const RegistryState& before, const RegistryState& after) {
  bool same = true;
  // diff prints, under the given label, every line that a has and b lacks, and clears same when it
  // finds one.
  auto diff = [&same](const std::set<std::wstring>& a, const std::set<std::wstring>& b,
                      const char* what) {
    for (const auto& line : a) {
      if (!b.count(line)) {
        same = false;
        std::printf("     %s: %s\n", what, com::WideToUtf8(line).c_str());
      }
    }
  };
  // Both directions are compared for each root, so a key that was added and a key that was lost
  // both fail the check.
  diff(after.machine, before.machine, "left behind (machine)");
  diff(before.machine, after.machine, "removed (machine)");
  diff(after.user, before.user, "left behind (user)");
  diff(before.user, after.user, "removed (user)");
  return same;
}

bool HasKey(HKEY root, const std::wstring& path) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

std::wstring ReadString(HKEY root, const std::wstring& path, const wchar_t* name) {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  if (RegGetValueW(root, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS) {
    return L"<none>";
  }
  return buf;
}

// An export of `dll` as the function type it has.
template <class F>
F Proc(HMODULE dll, const char* name) {
  // The result goes through void(*)() to get from GetProcAddress's type to F. It is null when the
  // export is missing, and Registration checks for that.
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

// Wine's class lookup reads the machine's classes only (no per-user view), so a class
// registered for one user cannot be created there; everything else is the same.
bool UnderWine() {
  // Wine is recognised by the wine_get_version export in ntdll.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::wstring OwnDir() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  // The result keeps everything up to and including the last backslash or slash, so comfixture.dll
  // is loaded from beside the test program.
  return p.substr(0, p.find_last_of(L"\\/") + 1);
}

// A late-bound caller: names to identifiers, then Invoke.
class Caller {
 public:
  // The caller does not own d; the code that created it releases it.
  explicit Caller(IDispatch* d) : d_(d) {}
  // The lookup is checked here, and DISPID_UNKNOWN is returned when it failed, so the following
  // Invoke fails visibly.
  DISPID Id(const wchar_t* name) {
    LPOLESTR n = const_cast<LPOLESTR>(name);
    DISPID id = DISPID_UNKNOWN;
    CHECK_HR(S_OK, d_->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id));
    return id;
  }
  // Arguments in declaration order.
  HRESULT Call(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result,
               UINT* argErr = nullptr, EXCEPINFO* excep = nullptr) {
    // IDispatch takes rgvarg last argument first, so {Amount, Times} becomes rgvarg[0] = Times and
    // rgvarg[1] = Amount.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS p{reversed.empty() ? nullptr : reversed.data(), nullptr,
                 static_cast<UINT>(reversed.size()), 0};
    // A property put must pass its value as the argument named DISPID_PROPERTYPUT.
    if (flags & DISPATCH_PROPERTYPUT) {
      p.rgdispidNamedArgs = &put;
      p.cNamedArgs = 1;
    }
    // The sentinel 12345 lets the error cases tell whether Invoke wrote puArgErr at all.
    UINT err = 12345;
    const HRESULT hr =
        d_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &p, result, excep, &err);
    if (argErr) *argErr = err;
    // Call owns its arguments and clears them after Invoke, which frees each BSTR made by Text.
    // Clearing a by-reference variant leaves the value it points to alone.
    for (VARIANT& v : args) VariantClear(&v);
    return hr;
  }
  HRESULT Put(const wchar_t* name, VARIANT value) {
    return Call(Id(name), DISPATCH_PROPERTYPUT, {value}, nullptr);
  }
  platform::Variant Get(const wchar_t* name) {
    // r is initialised so that clearing it is valid even if the call failed.
    VARIANT r;
    VariantInit(&r);
    CHECK_HR(S_OK, Call(Id(name), DISPATCH_PROPERTYGET, {}, &r));
    platform::Variant v;
    // The result is converted to platform::Variant so it can be compared with the control's own
    // values.
    CHECK_HR(S_OK, com::FromVariant(r, v));
    VariantClear(&r);
    return v;
  }

 private:
  IDispatch* d_;
};

VARIANT Long(LONG v) {
  VARIANT r;
  VariantInit(&r);
  V_VT(&r) = VT_I4;
  V_I4(&r) = v;
  return r;
}
// The BSTR allocated here belongs to whoever holds the VARIANT; Call frees it after the
// invocation.
VARIANT Text(const wchar_t* s) {
  VARIANT r;
  VariantInit(&r);
  V_VT(&r) = VT_BSTR;
  V_BSTR(&r) = SysAllocString(s);
  return r;
}
VARIANT Bool(bool b) {
  VARIANT r;
  VariantInit(&r);
  V_VT(&r) = VT_BOOL;
  V_BOOL(&r) = b ? VARIANT_TRUE : VARIANT_FALSE;
  return r;
}

// The class is found through its ProgID, so each creation also tests the ProgID registration. The
// result is null after a failed check.
IDispatch* Create() {
  CLSID clsid{};
  CHECK_HR(S_OK, CLSIDFromProgID(L"ComFixture.Probe", &clsid));
  CHECK(IsEqualCLSID(clsid, kClsid));
  IDispatch* d = nullptr;
  CHECK_HR(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                  reinterpret_cast<void**>(&d)));
  return d;
}

void Calls(IDispatch* d) {
  Caller c(d);
  {
    SCOPE("properties and a method");
    CHECK_HR(S_OK, c.Put(L"count", Long(5)));  // names are case-insensitive
    CHECK(c.Get(L"Count") == platform::Variant::Long(5));
    // The text " 12 " is converted to the Long 12.
    CHECK_HR(S_OK, c.Put(L"Count", Text(L" 12 ")));  // text coerced to the declared type
    CHECK(c.Get(L"Count") == platform::Variant::Long(12));
    CHECK_HR(S_OK, c.Put(L"Text", Text(L"Gr\u00fc\u00dfe \u20ac")));
    // The expected value is the UTF-8 form of the wide text that was put.
    CHECK(c.Get(L"Text") == platform::Variant::String("Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"));
    VARIANT r;
    VariantInit(&r);
    // The combined METHOD|PROPERTYGET flags are accepted for a method. With Times left out, 12 + 3
    // × 1 = 15.
    CHECK_HR(S_OK, c.Call(c.Id(L"Add"), DISPATCH_METHOD | DISPATCH_PROPERTYGET, {Long(3)}, &r));
    CHECK(V_VT(&r) == VT_I4 && V_I4(&r) == 15);
    VARIANT two;
    VariantInit(&two);
    V_VT(&two) = VT_I2;
    V_I2(&two) = 2;
    // Times is passed as VT_I2 2, so 15 + 1 × 2 = 17.
    CHECK_HR(S_OK, c.Call(c.Id(L"Add"), DISPATCH_METHOD, {Long(1), two}, &r));
    CHECK(V_VT(&r) == VT_I4 && V_I4(&r) == 17);
    // A by-reference argument from the host is read through.
    LONG amount = 3;
    VARIANT ref;
    VariantInit(&ref);
    // The by-reference I4 points at amount on the stack: 17 + 3 = 20. Call's VariantClear leaves
    // amount as it is.
    V_VT(&ref) = VT_I4 | VT_BYREF;
    V_I4REF(&ref) = &amount;
    CHECK_HR(S_OK, c.Call(c.Id(L"Add"), DISPATCH_METHOD, {ref}, &r));
    CHECK(V_VT(&r) == VT_I4 && V_I4(&r) == 20);
    CHECK_HR(S_OK, c.Put(L"Flag", Bool(true)));
    VariantInit(&r);
    CHECK_HR(S_OK, c.Call(c.Id(L"Flag"), DISPATCH_PROPERTYGET, {}, &r));
    CHECK(V_VT(&r) == VT_BOOL && V_BOOL(&r) == VARIANT_TRUE);
  }
  {
    SCOPE("named argument");
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"Add"), const_cast<LPOLESTR>(L"times")};
    DISPID ids[2] = {0, 0};
    // Asking for the method name followed by a parameter name returns the parameter's position in
    // ids[1]; Times is parameter 1.
    CHECK_HR(S_OK, d->GetIDsOfNames(IID_NULL, names, 2, LOCALE_USER_DEFAULT, ids));
    CHECK(ids[1] == 1);
    VARIANT args[2];
    VariantInit(&args[0]);
    V_VT(&args[0]) = VT_I4;
    V_I4(&args[0]) = 10;  // Times, named
    args[1] = Long(2);    // Amount, positional
    DISPID named = ids[1];
    // Named arguments come first in rgvarg: args[0] is Times = 10, named by ids[1], and args[1] is
    // Amount = 2, so 20 + 2 × 10 = 40.
    DISPPARAMS p{args, &named, 2, 1};
    VARIANT r;
    VariantInit(&r);
    CHECK_HR(S_OK, d->Invoke(ids[0], IID_NULL, 0, DISPATCH_METHOD, &p, &r, nullptr, nullptr));
    CHECK(V_VT(&r) == VT_I4 && V_I4(&r) == 40);
  }
  struct ErrorCase {
    const char* name;
    const wchar_t* member;
    WORD flags;
    std::vector<VARIANT> args;
    HRESULT hr;
    UINT argErr;  // 12345: not set
  };
  VARIANT null;
  VariantInit(&null);
  V_VT(&null) = VT_NULL;
  // A refused conversion reports the argument's rgvarg position in argErr, for example 0 for the
  // only argument of a put. Errors about the argument count or about the member leave the sentinel
  // unchanged.
  std::vector<ErrorCase> errors = {
      {"text that is no number", L"Count", DISPATCH_PROPERTYPUT, {Text(L"abc")},
       DISP_E_TYPEMISMATCH, 0},
      {"beyond Integer", L"Small", DISPATCH_PROPERTYPUT, {Long(40000)}, DISP_E_OVERFLOW, 0},
      {"second argument will not convert", L"Add", DISPATCH_METHOD, {Long(1), Text(L"x")},
       DISP_E_TYPEMISMATCH, 0},
      {"null", L"Count", DISPATCH_PROPERTYPUT, {null}, DISP_E_TYPEMISMATCH, 0},
      {"too many arguments", L"Ping", DISPATCH_METHOD, {Text(L"a"), Text(L"b")},
       DISP_E_BADPARAMCOUNT, 12345},
      {"required argument left out", L"Add", DISPATCH_METHOD, {}, DISP_E_PARAMNOTOPTIONAL,
       12345},
      {"read-only property", L"LastText", DISPATCH_PROPERTYPUT, {Text(L"x")},
       DISP_E_MEMBERNOTFOUND, 12345},
  };
  for (ErrorCase& e : errors) {
    SCOPE(e.name);
    UINT argErr = 0;
    CHECK_HR(e.hr, c.Call(c.Id(e.member), e.flags, e.args, nullptr, &argErr));
    CHECK(argErr == e.argErr);
  }
  {
    // Add("x", 1) is reversed to rgvarg = {1, "x"}, so the refused "x" is at index 1.
    SCOPE("the position of a refused argument counts from the end");
    UINT argErr = 0;
    // Add(1, "x"): rgvarg[0] is "x".
    CHECK_HR(DISP_E_TYPEMISMATCH,
             c.Call(c.Id(L"Add"), DISPATCH_METHOD, {Text(L"x"), Long(1)}, nullptr, &argErr));
    CHECK(argErr == 1);
  }
  {
    SCOPE("unknown names and identifiers");
    LPOLESTR n = const_cast<LPOLESTR>(L"NoSuchMember");
    DISPID id = 0;
    // An unknown name gives DISP_E_UNKNOWNNAME and sets its identifier to DISPID_UNKNOWN.
    CHECK_HR(DISP_E_UNKNOWNNAME, d->GetIDsOfNames(IID_NULL, &n, 1, 0, &id));
    CHECK(id == DISPID_UNKNOWN);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // 0x7777 is not among the identifiers the type library declares.
    CHECK_HR(DISP_E_MEMBERNOTFOUND,
             d->Invoke(0x7777, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr));
  }
  {
    SCOPE("a failure of the control travels in EXCEPINFO");
    EXCEPINFO info;
    std::memset(&info, 0, sizeof info);
    // Fail returns kFailCode, which is not a dispatch error code, so Invoke reports
    // DISP_E_EXCEPTION, puts the code in scode and gives the ProgID as the source.
    CHECK_HR(DISP_E_EXCEPTION,
             c.Call(c.Id(L"Fail"), DISPATCH_METHOD, {}, nullptr, nullptr, &info));
    CHECK(info.scode == com_fixture::kFailCode);
    CHECK(info.bstrSource && std::wstring(info.bstrSource) == L"ComFixture.Probe");
    CHECK(info.bstrDescription && SysStringLen(info.bstrDescription) > 0);
    // The strings in EXCEPINFO belong to the caller, and SysFreeString accepts null for any that
    // were not filled.
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrHelpFile);
  }
}

void TypeInfo(IDispatch* d) {
  SCOPE("type information from the embedded type library");
  UINT count = 0;
  CHECK_HR(S_OK, d->GetTypeInfoCount(&count));
  // There is exactly one type info, that of the _Probe interface.
  CHECK(count == 1);
  ITypeInfo* info = nullptr;
  CHECK_HR(S_OK, d->GetTypeInfo(0, 0, &info));
  if (!info) return;
  TYPEATTR* attr = nullptr;
  CHECK_HR(S_OK, info->GetTypeAttr(&attr));
  if (attr) {
    CHECK(IsEqualGUID(attr->guid, kIid));
    CHECK(attr->typekind == TKIND_DISPATCH);
    info->ReleaseTypeAttr(attr);
  }
  // The type library and the control agree on identifiers.
  LPOLESTR n = const_cast<LPOLESTR>(L"Count");
  MEMBERID fromType = 0;
  CHECK_HR(S_OK, info->GetIDsOfNames(&n, 1, &fromType));
  // The identifiers in the type library must match the dispid constants that Probe registers with
  // its dispatch table.
  CHECK(fromType == com_fixture::dispid::Count);
  // The event's arguments are declared by reference.
  IProvideClassInfo2* pci = nullptr;
  CHECK_HR(S_OK, d->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&pci)));
  if (pci) {
    GUID source{};
    CHECK_HR(S_OK, pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source));
    CHECK(IsEqualGUID(source, kEventIid));
    ITypeInfo* cls = nullptr;
    CHECK_HR(S_OK, pci->GetClassInfo(&cls));
    if (cls) {
      TYPEATTR* ca = nullptr;
      CHECK_HR(S_OK, cls->GetTypeAttr(&ca));
      if (ca) {
        CHECK(ca->typekind == TKIND_COCLASS && IsEqualGUID(ca->guid, kClsid));
        // The coclass implements two types, _Probe and __Probe.
        CHECK(ca->cImplTypes == 2);
        cls->ReleaseTypeAttr(ca);
      }
      // The [default, source] interface and its event.
      int flags = 0;
      HREFTYPE ref = 0;
      ITypeInfo* events = nullptr;
      // The loop finds the implemented type marked as source among the two, and requires it to be
      // marked default as well.
      for (UINT i = 0; i < 2; ++i) {
        if (SUCCEEDED(cls->GetImplTypeFlags(i, &flags)) && (flags & IMPLTYPEFLAG_FSOURCE) &&
            SUCCEEDED(cls->GetRefTypeOfImplType(i, &ref))) {
          CHECK(flags & IMPLTYPEFLAG_FDEFAULT);
          CHECK_HR(S_OK, cls->GetRefTypeInfo(ref, &events));
        }
      }
      CHECK(events != nullptr);
      if (events) {
        FUNCDESC* f = nullptr;
        CHECK_HR(S_OK, events->GetFuncDesc(0, &f));
        if (f) {
          CHECK(f->memid == com_fixture::kPinged && f->cParams == 2);
          // The event's parameters are VT_PTR to BSTR and to I2, which is how by-reference
          // parameters appear.
          CHECK(f->lprgelemdescParam[0].tdesc.vt == VT_PTR);
          CHECK(f->lprgelemdescParam[0].tdesc.lptdesc->vt == VT_BSTR);
          CHECK(f->lprgelemdescParam[1].tdesc.lptdesc->vt == VT_I2);
          events->ReleaseFuncDesc(f);
        }
        events->Release();
      }
      cls->Release();
    }
    pci->Release();
  }
  info->Release();
}

// An event sink as a host's script engine is one: IDispatch, changing the by-reference
// arguments it is handed.
class Sink final : public IDispatch {
 public:
  // Each sink appends its own text and adds its own number, so the test can tell which sinks ran
  // and in what order.
  Sink(const wchar_t* append, SHORT add) : append_(append), add_(add) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // The sink also answers for the event interface, in case the connection point asks for it when
    // advising.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
        IsEqualIID(riid, kEventIid)) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count is only kept, never acted on: the sinks live on Events' stack, and the count is
  // compared with 1 at the end of that function.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p, VARIANT*,
                                   EXCEPINFO*, UINT*) override {
    ++calls;
    lastId = id;
    // The sink accepts only a method call with exactly two arguments. rgvarg is reversed, so
    // rgvarg[1] is the text and rgvarg[0] is the count, and both must be by reference.
    if (flags != DISPATCH_METHOD || p->cArgs != 2) return DISP_E_BADPARAMCOUNT;
    VARIANT& text = p->rgvarg[1];
    VARIANT& count = p->rgvarg[0];
    typesSeen = V_VT(&text) == (VT_BSTR | VT_BYREF) && V_VT(&count) == (VT_I2 | VT_BYREF);
    if (!typesSeen) return DISP_E_TYPEMISMATCH;
    seenText = *V_BSTRREF(&text);
    seenCount = *V_I2REF(&count);
    const std::wstring changed = seenText + append_;
    // The old string is freed before the new one is written into the caller's BSTR slot; the new
    // string then belongs to that slot's owner.
    SysFreeString(*V_BSTRREF(&text));
    *V_BSTRREF(&text) = SysAllocString(changed.c_str());
    *V_I2REF(&count) += add_;
    return S_OK;
  }

  ULONG refs = 1;
  int calls = 0;
  DISPID lastId = 0;
  bool typesSeen = false;
  std::wstring seenText;
  SHORT seenCount = 0;

 private:
  std::wstring append_;
  SHORT add_;
};

void Events(IDispatch* d) {
  SCOPE("events");
  Caller c(d);
  IConnectionPointContainer* cpc = nullptr;
  CHECK_HR(S_OK, d->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)));
  if (!cpc) return;
  IConnectionPoint* cp = nullptr;
  // Plain IDispatch is not one of the control's connection interfaces, so cp stays null until the
  // event IID is asked for.
  CHECK_HR(CONNECT_E_NOCONNECTION, cpc->FindConnectionPoint(IID_IDispatch, &cp));
  CHECK_HR(S_OK, cpc->FindConnectionPoint(kEventIid, &cp));
  {
    SCOPE("enumerating the connection points");
    IEnumConnectionPoints* points = nullptr;
    CHECK_HR(S_OK, cpc->EnumConnectionPoints(&points));
    // The event interface's point first, then the property-change notices' point.
    IConnectionPoint* got[3] = {nullptr, nullptr, nullptr};
    ULONG fetched = 0;
    if (points) {
      // Asking for 3 points when only 2 exist returns S_FALSE with fetched set to 2. got[0] must
      // be the same pointer as cp found above.
      CHECK_HR(S_FALSE, points->Next(3, got, &fetched));
      CHECK(fetched == 2 && got[0] == cp);
      IID iid{};
      CHECK(got[1] && SUCCEEDED(got[1]->GetConnectionInterface(&iid)) &&
            IsEqualIID(iid, IID_IPropertyNotifySink));
      // Each point the enumerator hands out carries a reference that is released here.
      for (ULONG i = 0; i < fetched && i < 3; ++i) got[i]->Release();
      points->Release();
    }
    IConnectionPoint* changes = nullptr;
    CHECK_HR(S_OK, cpc->FindConnectionPoint(IID_IPropertyNotifySink, &changes));
    if (changes) changes->Release();
  }
  if (!cp) {
    cpc->Release();
    return;
  }
  IID iid{};
  CHECK_HR(S_OK, cp->GetConnectionInterface(&iid));
  CHECK(IsEqualIID(iid, kEventIid));
  // Count is set to 4 so that the event's Count starts at 4.
  CHECK_HR(S_OK, c.Put(L"Count", Long(4)));
  Sink first(L" one", 10);
  Sink second(L" two", 100);
  DWORD c1 = 0;
  DWORD c2 = 0;
  // Two sinks are advised, first and then second; each gets its own cookie.
  CHECK_HR(S_OK, cp->Advise(&first, &c1));
  CHECK_HR(S_OK, cp->Advise(&second, &c2));
  CHECK(c1 != c2);
  {
    SCOPE("each sink sees what the one before left; the control sees the last");
    // The sinks run in Advise order, each seeing what the one before left: 4 becomes 14 and then
    // 114, and "hello" becomes "hello one" and then "hello one two".
    CHECK_HR(S_OK, c.Call(c.Id(L"Ping"), DISPATCH_METHOD, {Text(L"hello")}, nullptr));
    CHECK(first.calls == 1 && second.calls == 1);
    CHECK(first.lastId == com_fixture::kPinged && first.typesSeen && second.typesSeen);
    CHECK(first.seenText == L"hello" && first.seenCount == 4);
    CHECK(second.seenText == L"hello one" && second.seenCount == 14);
    CHECK(c.Get(L"LastText") == platform::Variant::String("hello one two"));
    CHECK(c.Get(L"LastCount") == platform::Variant::Integer(114));
  }
  {
    SCOPE("enumerating the connections");
    IEnumConnections* conns = nullptr;
    CHECK_HR(S_OK, cp->EnumConnections(&conns));
    if (conns) {
      CONNECTDATA data[3];
      ULONG fetched = 0;
      CHECK_HR(S_FALSE, conns->Next(3, data, &fetched));
      CHECK(fetched == 2);
      // Each CONNECTDATA returned holds a reference to its sink, and it is released here.
      for (ULONG i = 0; i < fetched; ++i) data[i].pUnk->Release();
      conns->Release();
    }
  }
  {
    SCOPE("after Unadvise only the other sink is called");
    CHECK_HR(S_OK, cp->Unadvise(c1));
    // Unadvising the same cookie a second time fails with CONNECT_E_NOCONNECTION.
    CHECK_HR(CONNECT_E_NOCONNECTION, cp->Unadvise(c1));
    CHECK_HR(S_OK, c.Call(c.Id(L"Ping"), DISPATCH_METHOD, {Text(L"again")}, nullptr));
    CHECK(first.calls == 1 && second.calls == 2);
    // Only the second sink runs now, so "again" becomes "again two".
    CHECK(c.Get(L"LastText") == platform::Variant::String("again two"));
    CHECK_HR(S_OK, cp->Unadvise(c2));
  }
  // Both counts are back at 1, meaning the server released each sink as many times as it added
  // references to it.
  CHECK(first.refs == 1 && second.refs == 1);  // every reference the server took is given back
  cp->Release();
  cpc->Release();
}

// A host's property bag: values by name, as a form file keeps them.
class Bag final : public IPropertyBag {
 public:
  ~Bag() {
    for (auto& [k, v] : values) VariantClear(&v);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyBag)) {
      *out = static_cast<IPropertyBag*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are fixed values because the bag lives on the stack and COM must never free it.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Read(LPCOLESTR name, VARIANT* v, IErrorLog*) override {
    const auto it = values.find(name);
    // A missing name gives E_INVALIDARG, and the control then falls back to that property's
    // default.
    if (it == values.end()) return E_INVALIDARG;
    return VariantCopy(v, &it->second);
  }
  HRESULT STDMETHODCALLTYPE Write(LPCOLESTR name, VARIANT* v) override {
    // The incoming value is copied before the old entry is cleared. On the first write of a name,
    // values[name] creates an empty VARIANT, which clears without harm.
    VARIANT copy;
    VariantInit(&copy);
    VariantCopy(&copy, v);
    VariantClear(&values[name]);
    values[name] = copy;
    return S_OK;
  }
  std::map<std::wstring, VARIANT> values;
};

void Persistence() {
  SCOPE("persistence");
  IDispatch* a = Create();
  if (!a) return;
  Caller ca(a);
  IPersistStreamInit* psi = nullptr;
  CHECK_HR(S_OK, a->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&psi)));
  if (!psi) return;
  // After InitNew the control is not dirty, and the puts that follow make it dirty.
  CHECK_HR(S_OK, psi->InitNew());
  CHECK_HR(S_FALSE, psi->IsDirty());
  CHECK_HR(S_OK, ca.Put(L"Text", Text(L"saved \u20ac")));
  CHECK_HR(S_OK, ca.Put(L"Count", Long(-123456)));
  CHECK_HR(S_OK, ca.Put(L"Flag", Bool(true)));
  // Secret is given a value only so the test can show that it never reaches either saved form.
  CHECK_HR(S_OK, ca.Put(L"Secret", Text(L"hunter2")));
  CHECK_HR(S_OK, psi->IsDirty());
  CLSID cls{};
  CHECK_HR(S_OK, psi->GetClassID(&cls));
  CHECK(IsEqualCLSID(cls, kClsid));
  {
    SCOPE("stream");
    IStream* stream = nullptr;
    CHECK_HR(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, &stream));
    ULARGE_INTEGER max{};
    // The size from GetSizeMax must equal the saved stream's size exactly.
    CHECK_HR(S_OK, psi->GetSizeMax(&max));
    // Save is passed TRUE to clear the dirty state, so IsDirty then returns S_FALSE.
    CHECK_HR(S_OK, psi->Save(stream, TRUE));
    CHECK_HR(S_FALSE, psi->IsDirty());
    STATSTG st{};
    stream->Stat(&st, STATFLAG_NONAME);
    CHECK(st.cbSize.QuadPart == max.QuadPart);
    // The secret is nowhere in what was saved; the other values are.
    HGLOBAL mem = nullptr;
    GetHGlobalFromStream(stream, &mem);
    const char* bytes = static_cast<const char*>(GlobalLock(mem));
    // The whole saved form is read as bytes and searched for text; the text appears as UTF-8.
    const std::string saved(bytes, st.cbSize.QuadPart);
    GlobalUnlock(mem);
    CHECK(saved.find("hunter2") == std::string::npos);
    CHECK(saved.find("saved \xe2\x82\xac") != std::string::npos);
    // Small is at its default of 7, so even its name is absent from the saved form.
    CHECK(saved.find("Small") == std::string::npos);  // at its default: not saved
    LARGE_INTEGER zero{};
    // The stream is rewound before a second instance loads from it.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    IDispatch* b = Create();
    IPersistStreamInit* pb = nullptr;
    if (b) b->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&pb));
    if (pb) {
      CHECK_HR(S_OK, pb->Load(stream));
      Caller cb(b);
      CHECK(cb.Get(L"Text") == platform::Variant::String("saved \xe2\x82\xac"));
      CHECK(cb.Get(L"Count") == platform::Variant::Long(-123456));
      CHECK(cb.Get(L"Flag") == platform::Variant::Boolean(true));
      // Small was not saved, so it comes back at its default; Secret comes back empty.
      CHECK(cb.Get(L"Small") == platform::Variant::Integer(com_fixture::kDefaultSmall));
      CHECK(cb.Get(L"Secret") == platform::Variant::String(""));
      // A stream that holds no saved form is refused, and changes nothing.
      IStream* junk = nullptr;
      CreateStreamOnHGlobal(nullptr, TRUE, &junk);
      // sizeof - 1 leaves out the literal's closing zero. The stream is rewound so that Load reads
      // from its start.
      const char garbage[] = "MIRVOST2\x04\0\0\0abcd";
      junk->Write(garbage, sizeof garbage - 1, nullptr);
      junk->Seek(zero, STREAM_SEEK_SET, nullptr);
      CHECK(FAILED(pb->Load(junk)));
      // The refused load left Count as the earlier good load set it.
      CHECK(cb.Get(L"Count") == platform::Variant::Long(-123456));
      junk->Release();
      pb->Release();
    }
    if (b) b->Release();
    stream->Release();
  }
  {
    SCOPE("property bag");
    IPersistPropertyBag* ppb = nullptr;
    CHECK_HR(S_OK, a->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(&ppb)));
    Bag bag;
    if (ppb) {
      // The arguments clear the dirty state and save only the properties that differ from their
      // defaults.
      CHECK_HR(S_OK, ppb->Save(&bag, TRUE, FALSE));
      ppb->Release();
    }
    CHECK(bag.values.count(L"Text") && bag.values.count(L"Count") && bag.values.count(L"Flag"));
    CHECK(!bag.values.count(L"Secret"));
    CHECK(!bag.values.count(L"Small"));  // defaults left out unless all are asked for
    CHECK(V_VT(&bag.values[L"Count"]) == VT_I4 && V_I4(&bag.values[L"Count"]) == -123456);
    // Hosts with text-only bags hand back strings; they are converted to the property's type.
    VARIANT small = Text(L"9");
    // Write stores its own copy, so the local variant is cleared right after.
    bag.Write(L"Small", &small);
    VariantClear(&small);
    IDispatch* b = Create();
    IPersistPropertyBag* pb = nullptr;
    if (b) b->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(&pb));
    if (pb) {
      CHECK_HR(S_OK, pb->Load(&bag, nullptr));
      Caller cb(b);
      CHECK(cb.Get(L"Text") == platform::Variant::String("saved \xe2\x82\xac"));
      CHECK(cb.Get(L"Count") == platform::Variant::Long(-123456));
      CHECK(cb.Get(L"Small") == platform::Variant::Integer(9));
      CHECK(cb.Get(L"Secret") == platform::Variant::String(""));
      Bag all;
      // Asking for all properties saves four, Text, Count, Small and Flag, still without Secret.
      CHECK_HR(S_OK, pb->Save(&all, FALSE, TRUE));
      CHECK(all.values.size() == 4 && !all.values.count(L"Secret"));
      pb->Release();
    }
    if (b) b->Release();
  }
  psi->Release();
  a->Release();
}

// Runs regsvr32 with `options` on the DLL, as an installer would; true when it succeeded.
bool Regsvr32(HMODULE dll, const std::wstring& options) {
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(dll, path, MAX_PATH);
  const std::wstring exe = std::wstring(system) + L"\\regsvr32.exe";
  // The executable path and the DLL path are quoted. CreateProcessW needs a writable command line,
  // which line.data() gives.
  std::wstring line = L"\"" + exe + L"\" " + options + L" \"" + path + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    std::printf("     cannot start regsvr32 (%lu)\n", GetLastError());
    return false;
  }
  DWORD code = 1;
  // The wait lasts at most 60 seconds. On a timeout the process is ended and code stays 1, so the
  // result is false.
  if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(pi.hProcess, &code);
  } else {
    TerminateProcess(pi.hProcess, 1);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code == 0;
}

// The run is skipped if any of the four exports is missing.
void Registration(HMODULE dll, bool perUser, bool viaRegsvr32) {
  SCOPE(std::string(perUser ? "DllInstall user" : "DllRegisterServer") +
        (viaRegsvr32 ? " by regsvr32" : ""));
  using Fn = HRESULT(STDAPICALLTYPE*)();
  using InstallFn = HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR);
  const auto reg = Proc<Fn>(dll, "DllRegisterServer");
  const auto unreg = Proc<Fn>(dll, "DllUnregisterServer");
  const auto install = Proc<InstallFn>(dll, "DllInstall");
  const auto canUnload = Proc<Fn>(dll, "DllCanUnloadNow");
  CHECK(reg && unreg && install && canUnload);
  if (!reg || !unreg || !install || !canUnload) return;

  auto doRegister = [&] {
    // /s suppresses regsvr32's dialogs. /n /i:user skips DllRegisterServer and calls DllInstall
    // with "user", and /u turns either form into unregistration.
    if (viaRegsvr32) return Regsvr32(dll, perUser ? L"/s /n /i:user" : L"/s") ? S_OK : E_FAIL;
    return perUser ? install(TRUE, L"user") : reg();
  };
  auto doUnregister = [&] {
    if (viaRegsvr32) return Regsvr32(dll, perUser ? L"/s /u /n /i:user" : L"/s /u") ? S_OK : E_FAIL;
    return perUser ? install(FALSE, L"user") : unreg();
  };
  // The snapshot is taken before registering and compared with the registry after unregistering.
  const RegistryState before = Classes();
  CHECK_HR(S_OK, doRegister());
  const HKEY root = perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  const std::wstring key = L"Software\\Classes\\CLSID\\" + GuidText(kClsid);
  {
    SCOPE("what registration writes");
    wchar_t dll_path[MAX_PATH];
    GetModuleFileNameW(dll, dll_path, MAX_PATH);
    CHECK(_wcsicmp(ReadString(root, key + L"\\InprocServer32", nullptr).c_str(), dll_path) == 0);
    CHECK(ReadString(root, key + L"\\InprocServer32", L"ThreadingModel") == L"Apartment");
    CHECK(ReadString(root, key + L"\\ProgID", nullptr) == L"ComFixture.Probe");
    CHECK(ReadString(root, key + L"\\VersionIndependentProgID", nullptr) == L"ComFixture.Probe");
    CHECK(ReadString(root, key + L"\\TypeLib", nullptr) == GuidText(ToGuid(com_fixture::kLibId)));
    CHECK(ReadString(root, key + L"\\Version", nullptr) == L"2.1");
    CHECK(HasKey(root, key + L"\\Control"));
    // The ToolboxBitmap32 value is the DLL path followed by ",101", the number given in Served().
    CHECK(ReadString(root, key + L"\\ToolboxBitmap32", nullptr) == std::wstring(dll_path) + L",101");
    CHECK(ReadString(root, L"Software\\Classes\\ComFixture.Probe\\CLSID", nullptr) ==
          GuidText(kClsid));
    // The other root holds none of it.
    const HKEY other = perUser ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    CHECK(!HasKey(other, key));
    CHECK(!HasKey(other, L"Software\\Classes\\ComFixture.Probe"));
    // The type library is registered: hosts find it by its identifier.
    ITypeLib* lib = nullptr;
    // The type library must be findable by its identifier and version 2.1.
    CHECK_HR(S_OK, LoadRegTypeLib(ToGuid(com_fixture::kLibId), 2, 1, 0, &lib));
    if (lib) lib->Release();
  }
  // The full calls, type information, events and persistence run only for machine-wide
  // registration through the exports. The other runs just create one object.
  if (!perUser && !viaRegsvr32) {
    IDispatch* d = Create();
    if (d) {
      Calls(d);
      TypeInfo(d);
      Events(d);
      d->Release();
    }
    Persistence();
  } else if (!perUser || !UnderWine()) {
    IDispatch* d = Create();  // found through the user's classes alone
    if (d) d->Release();
  }
  // DllCanUnloadNow must return S_OK here, once every object has been released.
  CoFreeUnusedLibraries();
  CHECK_HR(S_OK, canUnload());

  CHECK_HR(S_OK, doUnregister());
  const RegistryState after = Classes();
  {
    SCOPE("unregistration leaves the registry as it was");
    CHECK(SameRegistry(before, after));
  }
  CLSID clsid{};
  // After unregistration the ProgID no longer resolves.
  CHECK(FAILED(CLSIDFromProgID(L"ComFixture.Probe", &clsid)));
  // Unregistering again finds nothing to remove and is content.
  CHECK_HR(S_OK, doUnregister());
  CHECK(SameRegistry(before, Classes()));
}

}  // namespace

// With "regsvr32": registration and unregistration by regsvr32, as installers do it.
int wmain(int argc, wchar_t** argv) {
  // The single argument "regsvr32" switches every registration step to the regsvr32 program.
  const bool viaRegsvr32 = argc > 1 && std::wstring(argv[1]) == L"regsvr32";
  const std::wstring path = OwnDir() + L"comfixture.dll";
  HMODULE dll = LoadLibraryW(path.c_str());
  CHECK(dll != nullptr);
  if (!dll) return 1;
  // An apartment-threaded apartment is used, which fits the Apartment threading model that
  // registration writes.
  CHECK_HR(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  {
    SCOPE("DllInstall refuses other command lines");
    using InstallFn = HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR);
    const auto install = Proc<InstallFn>(dll, "DllInstall");
    // DllInstall accepts only "user"; "everyone" returns E_INVALIDARG.
    CHECK(install && install(TRUE, L"everyone") == E_INVALIDARG);
  }
  // Machine-wide registration is tested first, then per-user, and each run removes what it
  // registered before the next begins.
  Registration(dll, false, viaRegsvr32);
  Registration(dll, true, viaRegsvr32);
  CoUninitialize();
  std::printf("%s: %d failure(s)\n", com_check::Failures() ? "FAILED" : "PASSED",
              com_check::Failures());
  // The exit code is 1 if any check failed and 0 otherwise.
  return com_check::Failures() ? 1 : 0;
}
