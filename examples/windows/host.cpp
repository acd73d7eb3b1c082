// SPDX-License-Identifier: MIT
// A small C++ host for the Mirvo control on Windows: creates it by programmatic identifier,
// connects to its events, logs in and asks for the mailbox's size, all from one thread's
// message loop, as a desktop program would.
//   host SERVER PORT USER        (the password comes from the variable MIRVO_PASSWORD)
// Build it with any Windows C++ compiler, e.g. with mingw-w64:
//   x86_64-w64-mingw32-g++ -std=c++17 -municode host.cpp -o host.exe -lole32 -loleaut32 -luuid
#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

bool done = false;
int status = 0;
IDispatch* mail = nullptr;

// Calls a member of the control by name: a method (DISPATCH_METHOD) or a property put.
HRESULT Call(const wchar_t* name, WORD kind, VARIANT* args, UINT count, VARIANT* result) {
  DISPID id;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = mail->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{args, nullptr, count, 0};
  if (kind == DISPATCH_PROPERTYPUT) {
    params.rgdispidNamedArgs = &put;
    params.cNamedArgs = 1;
  }
  return mail->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &params, result, nullptr, nullptr);
}

HRESULT Put(const wchar_t* name, VARIANT value) {
  const HRESULT hr = Call(name, DISPATCH_PROPERTYPUT, &value, 1, nullptr);
  VariantClear(&value);
  return hr;
}

VARIANT Text(const wchar_t* s) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_BSTR;
  V_BSTR(&v) = SysAllocString(s);
  return v;
}

VARIANT Number(LONG n) {
  VARIANT v;
  VariantInit(&v);
  V_VT(&v) = VT_I4;
  V_I4(&v) = n;
  return v;
}

// An argument of an event as text (they come by reference).
std::wstring Show(VARIANTARG& arg) {
  VARIANT v;
  VariantInit(&v);
  if (FAILED(VariantChangeType(&v, &arg, 0, VT_BSTR))) return L"?";
  std::wstring out(V_BSTR(&v), SysStringLen(V_BSTR(&v)));
  VariantClear(&v);
  return out;
}

// Receives the control's events, by the names its type library gives them.
class Events final : public IDispatch {
 public:
  Events(const IID& iid, ITypeInfo* info) : iid_(iid), info_(info) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != iid_) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the stack
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*,
                                   EXCEPINFO*, UINT*) override {
    BSTR name = nullptr;
    info_->GetDocumentation(id, &name, nullptr, nullptr, nullptr);
    std::wstring line = name ? name : L"?";
    SysFreeString(name);
    line += L"(";
    for (UINT i = p->cArgs; i-- > 0;)  // arguments come last first
      line += Show(p->rgvarg[i]) + (i ? L", " : L"");
    std::wprintf(L"%ls)\n", line.c_str());
    if (line.rfind(L"PopMessage(Connected", 0) == 0) {
      VARIANT stat = Number(0);
      Call(L"Command", DISPATCH_METHOD, &stat, 1, nullptr);  // STAT
    } else if (line.rfind(L"CommandComplete(", 0) == 0 || line.rfind(L"Error(", 0) == 0) {
      if (line[0] == L'E') status = 1;
      done = true;
    }
    return S_OK;
  }

 private:
  IID iid_;
  ITypeInfo* info_;
  ULONG refs_ = 1;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fwprintf(stderr, L"usage: host SERVER PORT USER (password in MIRVO_PASSWORD)\n");
    return 2;
  }
  // The control belongs to this single-threaded apartment; its events come from this thread's
  // message loop below.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(L"Mirvo.Pop3Mail", &clsid);
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                          reinterpret_cast<void**>(&mail));
  if (FAILED(hr)) {
    std::fwprintf(stderr, L"cannot create Mirvo.Pop3Mail (0x%08lx): is it registered?\n", hr);
    return 1;
  }
  // The event interface: its identifier from IProvideClassInfo2, its names from the class.
  IProvideClassInfo2* classInfo = nullptr;
  ITypeInfo* coclass = nullptr;
  ITypeInfo* source = nullptr;
  IID events{};
  mail->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&classInfo));
  if (!classInfo || FAILED(classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &events)) ||
      FAILED(classInfo->GetClassInfo(&coclass))) {
    std::fwprintf(stderr, L"the control does not describe its events\n");
    return 1;
  }
  ITypeLib* lib = nullptr;
  UINT index = 0;
  coclass->GetContainingTypeLib(&lib, &index);
  lib->GetTypeInfoOfGuid(events, &source);
  Events sink(events, source);
  IConnectionPointContainer* container = nullptr;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  mail->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  container->FindConnectionPoint(events, &point);
  point->Advise(&sink, &cookie);

  DWORD size = GetEnvironmentVariableW(L"MIRVO_PASSWORD", nullptr, 0);
  std::wstring password(size, L'\0');
  GetEnvironmentVariableW(L"MIRVO_PASSWORD", password.data(), size);
  password.resize(size ? size - 1 : 0);
  Put(L"PopServer", Text(argv[1]));
  Put(L"PopPort", Number(_wtoi(argv[2])));
  Put(L"User", Text(argv[3]));
  Put(L"Password", Text(password.c_str()));
  Call(L"PopConnect", DISPATCH_METHOD, nullptr, 0, nullptr);

  // The message loop, until the session is over or half a minute has passed.
  const ULONGLONG deadline = GetTickCount64() + 30000;
  while (!done && GetTickCount64() < deadline) {
    MsgWaitForMultipleObjectsEx(0, nullptr, 100, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  if (!done) status = 1;
  Call(L"CloseConnection", DISPATCH_METHOD, nullptr, 0, nullptr);
  point->Unadvise(cookie);
  point->Release();
  container->Release();
  source->Release();
  lib->Release();
  coclass->Release();
  classInfo->Release();
  mail->Release();
  CoUninitialize();
  return status;
}
