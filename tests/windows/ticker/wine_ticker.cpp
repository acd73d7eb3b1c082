// SPDX-License-Identifier: MIT
// Mirvo.TestTicker: an in-process COM class with events, for the tests of automate.exe and the
// script host. Start(count, ms) raises Tick(number, text) every ms milliseconds from the
// thread's message loop (a thread timer) and then Done(count); text is passed by reference and
// what the host leaves in it is kept as LastReply. Label is a saved property whose changes are
// announced through IPropertyNotifySink; ShowBox shows a modal dialog until it is cancelled.
// The test registers the class itself (reg add).
#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <map>
#include <string>
#include <vector>

namespace {

const CLSID kClsid = {0x6D3A1E52, 0x2B0C, 0x4C8E, {0x9F, 0x3A, 0x71, 0xE0, 0xC2, 0xB5, 0xA0, 0x04}};
const IID kEvents = {0x6D3A1E52, 0x2B0C, 0x4C8E, {0x9F, 0x3A, 0x71, 0xE0, 0xC2, 0xB5, 0xA0, 0x03}};
const IID kTicker = {0x6D3A1E52, 0x2B0C, 0x4C8E, {0x9F, 0x3A, 0x71, 0xE0, 0xC2, 0xB5, 0xA0, 0x02}};

HINSTANCE module = nullptr;
LONG objects = 0;

ITypeLib* LoadOwnTypeLib() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(module, path, MAX_PATH);
  ITypeLib* lib = nullptr;
  LoadTypeLibEx(path, REGKIND_NONE, &lib);
  return lib;
}

BSTR Copy(const std::wstring& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

// One connection point: the sinks advised on it, by cookie.
class Point final : public IConnectionPoint {
 public:
  Point(IConnectionPointContainer* owner, const IID& iid) : owner_(owner), iid_(iid) {}
  std::map<DWORD, IUnknown*> sinks;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IConnectionPoint) return E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
  // Lives as long as its owner, whose references it counts.
  ULONG STDMETHODCALLTYPE AddRef() override { return owner_->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return owner_->Release(); }
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
    *iid = iid_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** c) override {
    *c = owner_;
    owner_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
    IUnknown* typed = nullptr;
    if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(&typed))))
      return CONNECT_E_CANNOTCONNECT;
    *cookie = ++last_;
    sinks[*cookie] = typed;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    const auto it = sinks.find(cookie);
    if (it == sinks.end()) return CONNECT_E_NOCONNECTION;
    it->second->Release();
    sinks.erase(it);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }
  void ReleaseAll() {
    for (auto& [cookie, sink] : sinks) sink->Release();
    sinks.clear();
  }

 private:
  IConnectionPointContainer* owner_;
  IID iid_;
  DWORD last_ = 0;
};

class Ticker;
std::map<UINT_PTR, Ticker*> timers;

class Ticker final : public IDispatch,
                     public IProvideClassInfo2,
                     public IConnectionPointContainer,
                     public IPersistPropertyBag {
 public:
  Ticker() : events_(this, kEvents), changes_(this, IID_IPropertyNotifySink) {
    InterlockedIncrement(&objects);
    lib_ = LoadOwnTypeLib();
    if (lib_) {
      lib_->GetTypeInfoOfGuid(kTicker, &info_);
      lib_->GetTypeInfoOfGuid(kClsid, &classInfo_);
    }
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == kTicker)
      *out = static_cast<IDispatch*>(this);
    else if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2)
      *out = static_cast<IProvideClassInfo2*>(this);
    else if (iid == IID_IConnectionPointContainer)
      *out = static_cast<IConnectionPointContainer*>(this);
    else if (iid == IID_IPersistPropertyBag || iid == IID_IPersist)
      *out = static_cast<IPersistPropertyBag*>(this);
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // IDispatch
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = info_ ? 1 : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (!info_) return E_FAIL;
    *info = info_;
    info_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    return info_ ? info_->GetIDsOfNames(names, count, ids) : E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* p,
                                   VARIANT* result, EXCEPINFO*, UINT*) override {
    const UINT n = p ? p->cArgs : 0;
    auto arg = [&](UINT i, VARTYPE type, VARIANT& v) {  // i from 0, in declaration order
      VariantInit(&v);
      return VariantChangeType(&v, &p->rgvarg[n - 1 - i], 0, type);
    };
    auto give = [&](BSTR b) {
      if (result) {
        VariantInit(result);
        V_VT(result) = VT_BSTR;
        V_BSTR(result) = b;
      } else {
        SysFreeString(b);
      }
      return S_OK;
    };
    VARIANT a, b;
    switch (id) {
      case 1:
        if (flags & DISPATCH_PROPERTYPUT) {
          if (n != 1 || FAILED(arg(0, VT_BSTR, a))) return DISP_E_TYPEMISMATCH;
          label_.assign(V_BSTR(&a), SysStringLen(V_BSTR(&a)));
          VariantClear(&a);
          Changed(1);
          return S_OK;
        }
        return give(Copy(label_));
      case 2:
        if (n != 2 || FAILED(arg(0, VT_I4, a)) || FAILED(arg(1, VT_I4, b)))
          return DISP_E_BADPARAMCOUNT;
        count_ = V_I4(&a);
        ticks_ = 0;
        StopTimer();
        timer_ = SetTimer(nullptr, 0, static_cast<UINT>(V_I4(&b)), OnTimer);
        timers[timer_] = this;
        AddRef();  // kept while the timer runs
        return S_OK;
      case 3:
        if (n != 1 || FAILED(arg(0, VT_I2, a))) return DISP_E_TYPEMISMATCH;
        if (result) {
          VariantInit(result);
          V_VT(result) = VT_I2;
          V_I2(result) = static_cast<SHORT>(V_I2(&a) * 2);
        }
        return S_OK;
      case 4:
        return give(Copy(lastReply_));
      case 5:
        ShowBox();
        return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

  // IProvideClassInfo2
  HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** info) override {
    if (!classInfo_) return E_FAIL;
    *info = classInfo_;
    classInfo_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetGUID(DWORD kind, GUID* guid) override {
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
    *guid = kEvents;
    return S_OK;
  }

  // IConnectionPointContainer
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    *point = iid == kEvents ? static_cast<IConnectionPoint*>(&events_)
             : iid == IID_IPropertyNotifySink ? static_cast<IConnectionPoint*>(&changes_)
                                              : nullptr;
    if (!*point) return CONNECT_E_NOCONNECTION;
    (*point)->AddRef();
    return S_OK;
  }

  // IPersistPropertyBag
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override {
    *clsid = kClsid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE InitNew() override {
    label_ = L"ticker";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Load(IPropertyBag* bag, IErrorLog* log) override {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    label_ = L"ticker";
    if (SUCCEEDED(bag->Read(L"Label", &v, log)) && V_VT(&v) == VT_BSTR)
      label_.assign(V_BSTR(&v), SysStringLen(V_BSTR(&v)));
    VariantClear(&v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Save(IPropertyBag* bag, BOOL, BOOL) override {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = Copy(label_);
    const HRESULT hr = bag->Write(L"Label", &v);
    VariantClear(&v);
    return hr;
  }

 private:
  ~Ticker() {
    StopTimer();
    events_.ReleaseAll();
    changes_.ReleaseAll();
    if (info_) info_->Release();
    if (classInfo_) classInfo_->Release();
    if (lib_) lib_->Release();
    InterlockedDecrement(&objects);
  }

  // A modal dialog of the standard class that waits for its Cancel, as an About box does.
  static void ShowBox() {
    struct alignas(4) {
      DLGTEMPLATE dialog;
      WORD menu, cls, title;
    } box{};
    box.dialog.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | WS_VISIBLE;
    box.dialog.cx = 100;
    box.dialog.cy = 40;
    DialogBoxIndirectParamW(module, &box.dialog, nullptr, BoxProc, 0);
  }
  static INT_PTR CALLBACK BoxProc(HWND box, UINT message, WPARAM w, LPARAM) {
    if (message == WM_INITDIALOG) return TRUE;
    if (message == WM_COMMAND && LOWORD(w) == IDCANCEL) {
      EndDialog(box, IDCANCEL);
      return TRUE;
    }
    return FALSE;
  }

  void StopTimer() {
    if (!timer_) return;
    KillTimer(nullptr, timer_);
    timers.erase(timer_);
    timer_ = 0;
    Release();
  }

  void Changed(DISPID id) {
    const auto sinks = changes_.sinks;
    for (auto& [cookie, sink] : sinks) static_cast<IPropertyNotifySink*>(sink)->OnChanged(id);
  }

  void Raise(DISPID id, VARIANTARG* args, UINT count) {
    const auto sinks = events_.sinks;
    for (auto& [cookie, sink] : sinks) {
      DISPPARAMS params{args, nullptr, count, 0};
      static_cast<IDispatch*>(sink)->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                            &params, nullptr, nullptr, nullptr);
    }
  }

  static void CALLBACK OnTimer(HWND, UINT, UINT_PTR id, DWORD) {
    const auto it = timers.find(id);
    if (it != timers.end()) it->second->Tick();
  }

  void Tick() {
    AddRef();
    ++ticks_;
    BSTR text = Copy(L"tick " + std::to_wstring(ticks_));
    VARIANTARG args[2];  // last first
    VariantInit(&args[0]);
    V_VT(&args[0]) = VT_BYREF | VT_BSTR;
    V_BSTRREF(&args[0]) = &text;
    VariantInit(&args[1]);
    V_VT(&args[1]) = VT_I4;
    V_I4(&args[1]) = ticks_;
    Raise(1, args, 2);
    lastReply_.assign(text ? text : L"", text ? SysStringLen(text) : 0);
    SysFreeString(text);
    if (ticks_ >= count_) {
      StopTimer();
      SHORT done = static_cast<SHORT>(ticks_);
      VARIANTARG d;
      VariantInit(&d);
      V_VT(&d) = VT_BYREF | VT_I2;
      V_I2REF(&d) = &done;
      Raise(2, &d, 1);
    }
    Release();
  }

  LONG refs_ = 1;
  Point events_;
  Point changes_;
  ITypeLib* lib_ = nullptr;
  ITypeInfo* info_ = nullptr;
  ITypeInfo* classInfo_ = nullptr;
  std::wstring label_ = L"ticker";
  std::wstring lastReply_;
  LONG count_ = 0;
  LONG ticks_ = 0;
  UINT_PTR timer_ = 0;
};

class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *out = this;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    Ticker* t = new Ticker;
    const HRESULT hr = t->QueryInterface(iid, out);
    t->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Factory factory;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) module = instance;
  return TRUE;
}

extern "C" HRESULT __stdcall DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (clsid != kClsid) return CLASS_E_CLASSNOTAVAILABLE;
  return factory.QueryInterface(iid, out);
}

extern "C" HRESULT __stdcall DllCanUnloadNow() { return objects == 0 ? S_OK : S_FALSE; }
