// SPDX-License-Identifier: MIT
// mirvo.dll itself as a host meets it: registered, created by "Mirvo.Pop3Mail", its members
// by the names and dispatch identifiers of the type library, its event interface through
// IProvideClassInfo2 and a connection point, its settings saved without the password, the
// toolbox bitmap its registration names, and unregistration leaving no key of its own behind.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "control/Resources.h"
#include "control/ToolboxBitmap.h"
#include "control/TypeLibrary.h"
#include "platform/Variant.h"
#include "platform/win32/com/VariantConv.h"
#include "tests/windows/com_check.h"
#include "tests/windows/com_guid.h"

#include <ocidl.h>
#include <olectl.h>

namespace com = platform::win32::com;

namespace {

using com_guid::GuidText;
using com_guid::ToGuid;

// Looks up an export of the loaded module and casts it to the function type F; a name the module
// does not export yields a null pointer, which callers check before calling.
template <class F>
F Proc(HMODULE dll, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

// Opens the key under HKEY_LOCAL_MACHINE for reading and closes it at once; any failure to open,
// including denied access, counts as absent.
bool HasKey(const std::wstring& path) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(h);
  return true;
}

// A property bag held in a map, enough for IPersistPropertyBag::Save to write into; it lives on
// the stack, so AddRef and Release return fixed counts and never delete it.
class Bag final : public IPropertyBag {
 public:
  ~Bag() {
    // Each stored VARIANT owns its copy, such as a BSTR, so each one is cleared here.
    for (auto& [k, v] : values) VariantClear(&v);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    *out = IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPropertyBag) ? this : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Read(LPCOLESTR name, VARIANT* v, IErrorLog*) override {
    const auto it = values.find(name);
    // An unknown name gives E_INVALIDARG; otherwise the caller gets its own copy and the stored
    // value stays intact.
    return it == values.end() ? E_INVALIDARG : VariantCopy(v, &it->second);
  }
  HRESULT STDMETHODCALLTYPE Write(LPCOLESTR name, VARIANT* v) override {
    VARIANT copy;
    VariantInit(&copy);
    VariantCopy(&copy, v);
    // operator[] creates an empty entry on the first write of a name, so clearing costs nothing
    // then and frees the old value when the same name is written again.
    VariantClear(&values[name]);
    values[name] = copy;
    return S_OK;
  }
  std::map<std::wstring, VARIANT> values;
};

// Sets a property with one argument named DISPID_PROPERTYPUT, as IDispatch requires for a put;
// value is cleared afterwards, so Put takes ownership of any BSTR in it and callers allocate a
// fresh one for each call.
HRESULT Put(IDispatch* d, DISPID id, VARIANT value) {
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS p{&value, &put, 1, 1};
  const HRESULT hr = d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr);
  VariantClear(&value);
  return hr;
}

// Both the Invoke and the conversion to platform::Variant must return S_OK for the checks to pass.
platform::Variant Get(IDispatch* d, DISPID id) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT r;
  VariantInit(&r);
  CHECK_HR(S_OK, d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr));
  platform::Variant v;
  CHECK_HR(S_OK, com::FromVariant(r, v));
  VariantClear(&r);
  return v;
}

void Use(IDispatch* d) {
  struct Name {
    const wchar_t* name;
    DISPID id;
  };
  // Each name must resolve to the identifier the type library assigns; "popconnect" is lower case,
  // so the lookup has to ignore case.
  const Name names[] = {{L"PopServer", mirvo::dispid::PopServer},
                        {L"PopPort", mirvo::dispid::PopPort},
                        {L"popconnect", mirvo::dispid::PopConnect},
                        {L"Password", mirvo::dispid::Password},
                        {L"Utf8Mode", mirvo::dispid::Utf8Mode}};
  for (const Name& n : names) {
    // Labels any failure inside the loop with the member's name.
    SCOPE(com::WideToUtf8(n.name));
    LPOLESTR s = const_cast<LPOLESTR>(n.name);
    DISPID id = 0;
    CHECK_HR(S_OK, d->GetIDsOfNames(IID_NULL, &s, 1, 0, &id));
    CHECK(id == n.id);
  }
  // A fresh control reports 110 as its POP port before anything is set.
  CHECK(Get(d, mirvo::dispid::PopPort) == platform::Variant::Long(110));
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_BSTR;
  V_BSTR(&v) = SysAllocString(L"mail.example");
  CHECK_HR(S_OK, Put(d, mirvo::dispid::PopServer, v));
  V_VT(&v) = VT_BSTR;
  // The password is set so that the saved bag below can show it is left out.
  V_BSTR(&v) = SysAllocString(L"not-saved-secret");
  CHECK_HR(S_OK, Put(d, mirvo::dispid::Password, v));
  V_VT(&v) = VT_BSTR;
  V_BSTR(&v) = SysAllocString(L"port");
  // Text that is not a number cannot go into the port, so the put must return DISP_E_TYPEMISMATCH.
  CHECK_HR(DISP_E_TYPEMISMATCH, Put(d, mirvo::dispid::PopPort, v));

  IProvideClassInfo2* pci = nullptr;
  CHECK_HR(S_OK, d->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&pci)));
  if (pci) {
    GUID source{};
    // The default source dispinterface offered to hosts must be the event interface, and a
    // connection point for that same interface must be found below.
    CHECK_HR(S_OK, pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source));
    CHECK(IsEqualGUID(source, ToGuid(mirvo::DIID_Pop3MailEvents)));
    pci->Release();
  }
  IConnectionPointContainer* cpc = nullptr;
  CHECK_HR(S_OK, d->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)));
  if (cpc) {
    IConnectionPoint* cp = nullptr;
    CHECK_HR(S_OK, cpc->FindConnectionPoint(ToGuid(mirvo::DIID_Pop3MailEvents), &cp));
    if (cp) cp->Release();
    cpc->Release();
  }
  IPersistPropertyBag* ppb = nullptr;
  CHECK_HR(S_OK, d->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(&ppb)));
  if (ppb) {
    Bag bag;
    // The two TRUE arguments clear the dirty flag and ask for every property, so an absent
    // Password or ProxyPassword means they are never written, not merely unchanged.
    CHECK_HR(S_OK, ppb->Save(&bag, TRUE, TRUE));
    CHECK(bag.values.count(L"PopServer") && bag.values.count(L"PopPort"));
    CHECK(!bag.values.count(L"Password") && !bag.values.count(L"ProxyPassword"));
    ppb->Release();
  }
}

// The toolbox bitmap as a forms designer finds it: ToolboxBitmap32 says "FILE,NUMBER", and
// FILE holds a BITMAP resource NUMBER that Windows loads as a 16 x 15 picture, byte for byte
// the bitmap the Linux library serves.
void ToolboxBitmap(const std::wstring& clsidKey, const wchar_t* loadedPath) {
  SCOPE("toolbox bitmap");
  // RegGetValueW takes the buffer size in bytes, hence sizeof rather than an element count; the
  // buffer holds a full path plus room for the comma and the number.
  wchar_t value[MAX_PATH + 16];
  DWORD size = sizeof value;
  CHECK(RegGetValueW(HKEY_LOCAL_MACHINE, (clsidKey + L"\\ToolboxBitmap32").c_str(), nullptr,
                     RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS);
  const std::wstring text = value;
  // The last comma splits the value, so a path that itself holds a comma keeps its whole name:
  // "C:\a,b\mirvo.dll,7" gives the file "C:\a,b\mirvo.dll" and the number 7.
  const std::size_t comma = text.rfind(L',');
  CHECK(comma != std::wstring::npos);
  // CHECK only records the failure, so this return keeps substr from being reached with npos.
  if (comma == std::wstring::npos) return;
  const std::wstring file = text.substr(0, comma);
  // The registered file must be the DLL this process loaded, compared without regard to case as
  // Windows paths are.
  CHECK(_wcsicmp(file.c_str(), loadedPath) == 0);
  CHECK(text.substr(comma + 1) == std::to_wstring(mirvo::ToolboxBitmapId));
  const int number = _wtoi(text.c_str() + comma + 1);

  // As a designer reads it: the file as data, not as the running control.
  HMODULE image = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  CHECK(image != nullptr);
  if (!image) return;
  const std::string expected = mirvo::ToolboxBitmap();
  HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(number), MAKEINTRESOURCEW(2));  // RT_BITMAP
  CHECK(found != nullptr);
  if (found) {
    const HGLOBAL loaded = LoadResource(image, found);
    const auto* bytes = static_cast<const char*>(LockResource(loaded));
    CHECK(bytes != nullptr);
    // The sizes are compared first, so the memcmp below never reads past either buffer.
    CHECK(SizeofResource(image, found) == expected.size());
    if (bytes && SizeofResource(image, found) == expected.size()) {
      CHECK(std::memcmp(bytes, expected.data(), expected.size()) == 0);
    }
  }
  // Windows' own loader takes it as a picture of the size the Linux library's has.
  const HANDLE picture = LoadImageW(image, MAKEINTRESOURCEW(number), IMAGE_BITMAP, 0, 0,
                                    LR_CREATEDIBSECTION);
  CHECK(picture != nullptr);
  if (picture) {
    DIBSECTION dib{};
    CHECK(GetObjectW(picture, sizeof dib, &dib) == sizeof dib);
    // At 24 bits a pixel and 16 pixels wide, each row is 48 bytes, already a multiple of four, so
    // no padding is added.
    CHECK(dib.dsBm.bmWidth == 16 && dib.dsBm.bmHeight == 15 && dib.dsBm.bmBitsPixel == 24);
    // The pixels as decoded: rows padded to four bytes, bottom-up as in the resource.
    const auto* pixels = static_cast<const unsigned char*>(dib.dsBm.bmBits);
    CHECK(pixels != nullptr);
    bool same = pixels != nullptr;
    for (int row = 0; same && row < 15; ++row) {
      // The expected data begins with a 40-byte BITMAPINFOHEADER and, at 24 bits, no colour table,
      // so row r starts at 40 + r * 48, row 2 at 136; the decoded rows are stepped by
      // bmWidthBytes.
      same = std::memcmp(pixels + row * dib.dsBm.bmWidthBytes,
                         expected.data() + 40 + row * 16 * 3, 16 * 3) == 0;
    }
    CHECK(same);
    DeleteObject(picture);
  }
  // Freed last, once the resource bytes and the picture are no longer used.
  FreeLibrary(image);
}

}  // namespace

int wmain() {
  wchar_t exe[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // n is the number of characters copied, so the string ends at the path's end.
  std::wstring dir(exe, n);
  // Keeps the directory with its trailing separator; with no separator, npos + 1 wraps to 0 and
  // the directory is empty, so the DLL is looked up by name alone.
  dir = dir.substr(0, dir.find_last_of(L"\\/") + 1);
  HMODULE dll = LoadLibraryW((dir + L"mirvo.dll").c_str());
  CHECK(dll != nullptr);
  if (!dll) return 1;
  using Fn = HRESULT(STDAPICALLTYPE*)();
  const auto reg = Proc<Fn>(dll, "DllRegisterServer");
  const auto unreg = Proc<Fn>(dll, "DllUnregisterServer");
  CHECK(reg && unreg);
  if (!reg || !unreg) return 1;
  // COM must be initialised on this thread before CLSIDFromProgID and CoCreateInstance below.
  CHECK_HR(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  const std::wstring clsidKey =
      L"Software\\Classes\\CLSID\\" + GuidText(ToGuid(mirvo::CLSID_Pop3Mail));
  const std::wstring libKey = L"Software\\Classes\\TypeLib\\" + GuidText(ToGuid(mirvo::LIBID_Mirvo));
  // Registration comes first, because the toolbox bitmap value, the ProgID and the class below are
  // all read from what it writes.
  CHECK_HR(S_OK, reg());
  CHECK(HasKey(clsidKey + L"\\InprocServer32") && HasKey(libKey));
  wchar_t loadedPath[MAX_PATH];
  GetModuleFileNameW(dll, loadedPath, MAX_PATH);
  ToolboxBitmap(clsidKey, loadedPath);
  CLSID clsid{};
  CHECK_HR(S_OK, CLSIDFromProgID(L"Mirvo.Pop3Mail", &clsid));
  IDispatch* d = nullptr;
  // The class is reached through the ProgID's CLSID, so this checks the ProgID mapping as well as
  // creation.
  CHECK_HR(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                  reinterpret_cast<void**>(&d)));
  if (d) {
    Use(d);
    d->Release();
  }
  // Unregistration runs only after the instance is released, and every key registration wrote,
  // including the ProgID and the interface, must then be gone.
  CHECK_HR(S_OK, unreg());
  CHECK(!HasKey(clsidKey) && !HasKey(libKey) && !HasKey(L"Software\\Classes\\Mirvo.Pop3Mail"));
  CHECK(!HasKey(L"Software\\Classes\\Interface\\" + GuidText(ToGuid(mirvo::IID_Pop3Mail))));
  CoUninitialize();
  std::printf("%s: %d failure(s)\n", com_check::Failures() ? "FAILED" : "PASSED",
              com_check::Failures());
  // The exit code is 1 when any check failed.
  return com_check::Failures() ? 1 : 0;
}
