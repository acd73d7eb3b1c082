// SPDX-License-Identifier: MIT
#include "platform/win32/com/ControlObject.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/PropertyBag.h"
#include "platform/Text.h"
#include "platform/Variant.h"
#include "platform/win32/com/PersistStream.h"
#include "platform/win32/com/VariantConv.h"

#include <olectl.h>

namespace platform::win32::com {
namespace {

using platform::DispId;
using platform::InvokeKind;
using platform::Variant;

// Looks a type up by name in the served library, giving null when no library is served or the name
// is not in it, so every caller below must handle null.
const platform::TypeDesc* ServedType(std::string_view name) {
  return Served().library ? Served().library->FindType(name) : nullptr;
}

// The served coclass's description, or null when there is no library or it lacks the coclass.
const platform::TypeDesc* CoClass() { return ServedType(Served().coclass); }

// Goes coclass, then its default interface by name, then that interface's GUID; any missing link
// gives IID_NULL. QueryInterface treats this IID like IDispatch.
GUID DefaultIid() {
  const auto* cls = CoClass();
  const auto* t = cls ? ServedType(cls->defaultInterface) : nullptr;
  return t ? ToGuid(t->guid) : IID_NULL;
}

// Same chain as DefaultIid but through the coclass's default source, the event interface.
// FindConnectionPoint, GetGUID and the events point's connection interface all report it.
GUID SourceIid() {
  const auto* cls = CoClass();
  const auto* t = cls ? ServedType(cls->defaultSource) : nullptr;
  return t ? ToGuid(t->guid) : IID_NULL;
}

// Fills EXCEPINFO with the failure code, the served ProgID as source and a text for the code, then
// returns DISP_E_EXCEPTION so the host reads them there. Without an EXCEPINFO the code is lost and
// only DISP_E_EXCEPTION comes back.
HRESULT Describe(EXCEPINFO* info, HRESULT hr) {
  if (!info) return DISP_E_EXCEPTION;
  std::memset(info, 0, sizeof *info);
  info->scode = hr;
  info->bstrSource = MakeBstr(Served().progId);
  info->bstrDescription = MakeBstr(platform::DescribeResult(hr));
  return DISP_E_EXCEPTION;
}

// Failures a late-bound host understands on their own; any other failure travels in EXCEPINFO.
bool IsDispatchError(HRESULT hr) {
  // Only these codes go back to the host as they are; Call sends every other failure through
  // Describe.
  switch (hr) {
    case DISP_E_MEMBERNOTFOUND:
    case DISP_E_PARAMNOTFOUND:
    case DISP_E_TYPEMISMATCH:
    case DISP_E_UNKNOWNNAME:
    case DISP_E_OVERFLOW:
    case DISP_E_BADPARAMCOUNT:
    case DISP_E_PARAMNOTOPTIONAL:
      return true;
    default: return false;
  }
}

// Reads and writes settings through a host's property bag.
class HostBag final : public platform::IPropertyBag {
 public:
  // Borrows the host's bag and error log for one Load or Save without taking references, so it
  // must not outlive that call. `saveAll` writes values that equal their defaults too.
  HostBag(::IPropertyBag* bag, IErrorLog* log, bool saveAll)
      : bag_(bag), log_(log), saveAll_(saveAll) {}
  // Never fails: a value the bag lacks or that will not convert becomes `defaultValue`, so a
  // partial bag still loads every setting.
  platform::HResult Read(std::string_view name, Variant& value,
                         const Variant& defaultValue) override {
    VARIANT v;
    VariantInit(&v);
    const std::wstring wname = Utf8ToWide(name);
    // The error log goes to the host's bag, which may record failed reads there; this method still
    // reports S_OK.
    if (FAILED(bag_->Read(wname.c_str(), &v, log_)) || FAILED(FromVariant(v, value))) {
      value = defaultValue;
    }
    // Frees whatever the bag put in `v`, on success or failure, since `v` started empty through
    // VariantInit.
    VariantClear(&v);
    return S_OK;
  }
  platform::HResult Write(std::string_view name, const Variant& value,
                          const Variant& defaultValue) override {
    // With saveAll off, a value equal to its default is left out of the bag, and Read brings it
    // back from the default.
    if (!saveAll_ && value == defaultValue) return S_OK;
    VARIANT v;
    // A value that will not convert stops the write with its failure before the bag is touched.
    if (const HRESULT hr = ToVariant(value.Deref(), v); FAILED(hr)) return hr;
    const std::wstring wname = Utf8ToWide(name);
    const HRESULT hr = bag_->Write(wname.c_str(), &v);
    VariantClear(&v);
    return hr;
  }

 private:
  ::IPropertyBag* bag_;
  IErrorLog* log_;
  bool saveAll_;
};

// Declared early because SinkPoint keeps a reference to its container and defines its reference
// counting after ControlObject.
class ControlObject;

// Hands out a snapshot of connections (or of the one connection point).
template <class Enum, class Item, const IID& EnumIid>
class Enumerator final : public Enum {
 public:
  // Takes over one reference per item, already held by the caller, and gives them all back in the
  // destructor. The module stays locked while any enumerator lives.
  explicit Enumerator(std::vector<Item> items, std::size_t pos = 0)
      : items_(std::move(items)), pos_(pos) {
    DllLock().Add();
  }
  ~Enumerator() {
    for (Item& item : items_) Unhold(item);
    DllLock().Remove();
  }
  // Answers only IUnknown and its own enumerator interface.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, EnumIid)) {
      *out = static_cast<Enum*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Counts are not atomic, so calls are expected on one thread.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // COM's rule: when asking for more than one item the caller must supply `fetched`. Each item
  // handed out carries a new reference the caller owns.
  HRESULT STDMETHODCALLTYPE Next(ULONG count, Item* out, ULONG* fetched) override {
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    while (n < count && pos_ < items_.size()) {
      out[n] = items_[pos_++];
      Hold(out[n]);
      ++n;
    }
    if (fetched) *fetched = n;
    // Fewer than asked gives S_FALSE; for example with 2 items left and count 3, `fetched` is 2.
    return n == count ? S_OK : S_FALSE;
  }
  // Clamps at the end: with 2 left, Skip(5) moves to the end and returns S_FALSE.
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    const std::size_t left = items_.size() - pos_;
    pos_ += std::min<std::size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    pos_ = 0;
    return S_OK;
  }
  // The clone takes its own reference on each item and starts at the current position, so the two
  // then move independently.
  HRESULT STDMETHODCALLTYPE Clone(Enum** out) override {
    if (!out) return E_POINTER;
    std::vector<Item> copy = items_;
    for (Item& item : copy) Hold(item);
    *out = new Enumerator(std::move(copy), pos_);
    return S_OK;
  }

  // Overloads by item type: connection points are referenced directly, connections through their
  // sink's IUnknown.
  static void Hold(IConnectionPoint* p) { p->AddRef(); }
  static void Unhold(IConnectionPoint* p) { p->Release(); }
  static void Hold(CONNECTDATA& c) { c.pUnk->AddRef(); }
  static void Unhold(CONNECTDATA& c) { c.pUnk->Release(); }

 private:
  std::vector<Item> items_;
  std::size_t pos_ = 0;
  ULONG refs_ = 1;
};

using EnumConnections = Enumerator<IEnumConnections, CONNECTDATA, IID_IEnumConnections>;
using EnumConnectionPoints =
    Enumerator<IEnumConnectionPoints, IConnectionPoint*, IID_IEnumConnectionPoints>;

// A connection point whose sinks are of the interface `SinkI`; its references are its
// container's. `connects` names the interface it connects; a sink that lacks it may still
// connect through `fallback` when there is one (the events: any dispatch interface).
template <class SinkI>
class SinkPoint final : public IConnectionPoint {
 public:
  // `connects` is a function so the IID is read from the type library each time it is needed.
  SinkPoint(ControlObject& owner, IID (*connects)(), const IID* fallback)
      : owner_(owner), connects_(connects), fallback_(fallback) {}
  // Gives back both references Advise took for each sink still connected.
  ~SinkPoint() {
    for (auto& s : sinks_) {
      s.sink->Release();
      s.unknown->Release();
    }
  }

  // QueryInterface does not reach the container; GetConnectionPointContainer does that.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
      *out = static_cast<IConnectionPoint*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Both forward to the container, so a client holding a point keeps the whole control alive.
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
    if (!iid) return E_POINTER;
    *iid = connects_();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** out) override;
  // Tries the connected interface first and then the fallback; a sink offering neither is refused
  // with the cookie left 0.
  HRESULT STDMETHODCALLTYPE Advise(::IUnknown* unknown, DWORD* cookie) override {
    if (!unknown || !cookie) return E_POINTER;
    *cookie = 0;
    SinkI* sink = nullptr;
    if (FAILED(unknown->QueryInterface(connects_(), reinterpret_cast<void**>(&sink))) &&
        (!fallback_ ||
         FAILED(unknown->QueryInterface(*fallback_, reinterpret_cast<void**>(&sink))))) {
      return CONNECT_E_CANNOTCONNECT;
    }
    // Two references per sink: this one on its IUnknown, and the one the successful QueryInterface
    // put on `sink`.
    unknown->AddRef();
    // Cookies count up from 1, so 0 is never handed out while a sink is connected.
    sinks_.push_back({++lastCookie_, unknown, sink});
    *cookie = lastCookie_;
    return S_OK;
  }
  // An unknown or repeated cookie gives CONNECT_E_NOCONNECTION.
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    const auto it = std::find_if(sinks_.begin(), sinks_.end(),
                                 [cookie](const Sink& s) { return s.cookie == cookie; });
    if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
    SinkI* sink = it->sink;
    ::IUnknown* unknown = it->unknown;
    // The entry is erased before its references go, so a Release that calls back into this point
    // no longer finds it.
    sinks_.erase(it);
    sink->Release();
    unknown->Release();
    return S_OK;
  }
  // Takes a snapshot: the enumerator owns one new reference per sink, and later Advise or Unadvise
  // calls do not change what it lists.
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** out) override {
    if (!out) return E_POINTER;
    std::vector<CONNECTDATA> items;
    for (const Sink& s : sinks_) {
      s.unknown->AddRef();
      items.push_back(CONNECTDATA{s.unknown, s.cookie});
    }
    *out = new com::EnumConnections(std::move(items));
    return S_OK;
  }

  // The sinks in the order they connected, each with a reference of its own, so that a sink
  // may unadvise while it is called. The caller releases them.
  [[nodiscard]] std::vector<SinkI*> Held() const {
    // Copies the list first so a sink that unadvises while being called cannot disturb the loop
    // over it.
    std::vector<SinkI*> sinks;
    for (const Sink& s : sinks_) {
      s.sink->AddRef();
      sinks.push_back(s.sink);
    }
    return sinks;
  }

 private:
  struct Sink {
    DWORD cookie;
    ::IUnknown* unknown;
    SinkI* sink;
  };
  // Not owned: the points are members of `owner_`, which outlives them.
  ControlObject& owner_;
  IID (*connects_)();
  const IID* fallback_;
  std::vector<Sink> sinks_;
  DWORD lastCookie_ = 0;
};

// The event interface's connection point, and the property-change one (IPropertyNotifySink):
// a host that shows or keeps the control's settings hears which property changed, by its
// dispatch identifier.
using EventPoint = SinkPoint<::IDispatch>;
using ChangePoint = SinkPoint<IPropertyNotifySink>;
// A function of the same form as SourceIid, so ChangePoint can store it as its `connects`.
IID PropertyNotifySinkIid() { return IID_IPropertyNotifySink; }

class ControlObject final : public ::IDispatch,
                            public IConnectionPointContainer,
                            public IProvideClassInfo2,
                            public IPersistStreamInit,
                            public IPersistPropertyBag,
                            public platform::ISite {
 public:
  // The reference to `control` passed in becomes this object's and is released in the destructor.
  // The events point falls back to plain IDispatch, so a late-bound sink can connect.
  explicit ControlObject(platform::IControl* control)
      : control_(control), events_(*this, &SourceIid, &IID_IDispatch),
        changes_(*this, &PropertyNotifySinkIid, nullptr) {
    // Keeps the module loaded while this object lives.
    DllLock().Add();
    // Registers itself as the control's site, so property changes and events reach the connected
    // sinks.
    control_->SetSite(this);
  }
  // The site is cleared before the control's reference goes, so the control cannot call back into
  // a dying object.
  ~ControlObject() {
    control_->SetSite(nullptr);
    control_->Release();
    DllLock().Remove();
  }

  // ::IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The default interface's IID returns the IDispatch part as well, since that interface is
    // served through IDispatch.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
        IsEqualIID(riid, DefaultIid())) {
      *out = static_cast<::IDispatch*>(this);
    } else if (IsEqualIID(riid, IID_IConnectionPointContainer)) {
      *out = static_cast<IConnectionPointContainer*>(this);
    } else if (IsEqualIID(riid, IID_IProvideClassInfo) ||
               IsEqualIID(riid, IID_IProvideClassInfo2)) {
      *out = static_cast<IProvideClassInfo2*>(this);
    } else if (IsEqualIID(riid, IID_IPersistStreamInit) ||
               IsEqualIID(riid, IID_IPersistStream)) {
      // IPersistStream's methods are the first ones of IPersistStreamInit, in the same order.
      *out = static_cast<IPersistStreamInit*>(this);
    } else if (IsEqualIID(riid, IID_IPersistPropertyBag)) {
      *out = static_cast<IPersistPropertyBag*>(this);
    } else if (IsEqualIID(riid, IID_IPersist)) {
      *out = static_cast<IPersistStreamInit*>(this);
    } else {
      // `*out` stays null, as it was set above.
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // Shared with both connection points through their AddRef and Release.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // ::IDispatch
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = OwnTypeLib() ? 1 : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Only index 0 exists, the default interface.
    if (index != 0) return DISP_E_BADINDEX;
    ITypeLib* lib = OwnTypeLib();
    if (!lib) return TYPE_E_CANTLOADLIBRARY;
    return lib->GetTypeInfoOfGuid(DefaultIid(), out);
  }
  // Maps the member name, then each further name to the position of a parameter of that member.
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (!names || !ids) return E_POINTER;
    if (count == 0) return E_INVALIDARG;
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    DispId id = DISPID_UNKNOWN;
    // A missing name counts as an empty one, which fails as an unknown name.
    if (platform::Failed(control_->GetIDsOfNames(WideToUtf8(names[0] ? names[0] : L""), id))) {
      return DISP_E_UNKNOWNNAME;
    }
    ids[0] = id;
    if (count == 1) return S_OK;
    // Parameter names: their positions, from the member's declaration.
    const platform::FuncDesc* f = FindMember(id);
    HRESULT hr = S_OK;
    for (UINT i = 1; i < count; ++i) {
      // Matched ignoring case; if two parameters match, the later position wins.
      const std::string name = WideToUtf8(names[i] ? names[i] : L"");
      for (std::size_t p = 0; f && p < f->params.size(); ++p) {
        if (platform::EqualsNoCase(f->params[p].name, name)) ids[i] = static_cast<DISPID>(p);
      }
      // Any unmatched parameter name fails the call, but the other ids stay filled.
      if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  // Checks the DISPPARAMS, turns it into Variants, calls the control through Call and converts any
  // result back. Memory failures become E_OUTOFMEMORY; other exceptions become E_FAIL reported
  // through EXCEPINFO.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* excep, UINT* argErr) override {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    // A host may pass no DISPPARAMS for a call without arguments; an empty set stands in.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (!params) params = &none;
    if (params->cArgs && !params->rgvarg) return E_POINTER;
    if (params->cNamedArgs && !params->rgdispidNamedArgs) return E_POINTER;
    // The result is cleared first, so it is empty on any failure.
    if (result) VariantInit(result);
    try {
      if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        // The new value is the one named DISPID_PROPERTYPUT.
        if (params->cArgs != 1 || params->cNamedArgs != 1 ||
            params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT) {
          // One argument not named as the new value is reported as PARAMNOTOPTIONAL; any other
          // count, including indexed puts, as BADPARAMCOUNT.
          return params->cArgs == 1 ? DISP_E_PARAMNOTOPTIONAL : DISP_E_BADPARAMCOUNT;
        }
        std::vector<Variant> args(1);
        if (const HRESULT hr = FromVariant(params->rgvarg[0], args[0]); FAILED(hr)) {
          if (argErr) *argErr = 0;
          return hr;
        }
        // A put has no result, and argErr always points at argument 0.
        return Call(id, InvokeKind::PropertyPut, args, nullptr, params, excep, argErr);
      }
      // A call with none of the method, get or put flags is refused.
      if (!(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return E_INVALIDARG;
      std::vector<Variant> args;
      std::vector<UINT> origin;  // index into rgvarg of each argument, for argErr
      if (const HRESULT hr = Arguments(*params, args, origin, argErr); FAILED(hr)) return hr;
      // Hosts often set METHOD and PROPERTYGET together; a member with a method form is then
      // called as a method, otherwise read as a property. PROPERTYGET alone always reads.
      const InvokeKind kind =
          (flags & DISPATCH_METHOD) && FindMember(id, InvokeKind::Method)
              ? InvokeKind::Method
              : ((flags & DISPATCH_PROPERTYGET) ? InvokeKind::PropertyGet : InvokeKind::Method);
      Variant value;
      const HRESULT hr = Call(id, kind, args, &value, params, excep, argErr, &origin);
      // A failed conversion of the result is returned as the call's failure.
      if (SUCCEEDED(hr) && result) return ToVariant(value, *result);
      return hr;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return Describe(excep, E_FAIL);
    }
  }

  // IConnectionPointContainer
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) override {
    // Lists both points; the two AddRefs are the enumerator's references, and both land on this
    // object.
    if (!out) return E_POINTER;
    events_.AddRef();
    changes_.AddRef();
    *out = new com::EnumConnectionPoints({&events_, &changes_});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The property-change point is found by IPropertyNotifySink; anything else must be the event
    // interface's IID.
    if (IsEqualIID(riid, IID_IPropertyNotifySink)) {
      changes_.AddRef();
      *out = &changes_;
      return S_OK;
    }
    if (!IsEqualIID(riid, SourceIid())) return CONNECT_E_NOCONNECTION;
    events_.AddRef();
    *out = &events_;
    return S_OK;
  }

  // IProvideClassInfo2
  HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** out) override {
    // Needs both the loaded type library and the coclass description.
    if (!out) return E_POINTER;
    *out = nullptr;
    ITypeLib* lib = OwnTypeLib();
    const auto* cls = CoClass();
    if (!lib || !cls) return TYPE_E_CANTLOADLIBRARY;
    return lib->GetTypeInfoOfGuid(ToGuid(cls->guid), out);
  }
  HRESULT STDMETHODCALLTYPE GetGUID(DWORD kind, GUID* out) override {
    if (!out) return E_POINTER;
    // GUIDKIND_DEFAULT_SOURCE_DISP_IID is the only kind answered; any other gives GUID_NULL and
    // E_INVALIDARG.
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
      *out = GUID_NULL;
      return E_INVALIDARG;
    }
    *out = SourceIid();
    return S_OK;
  }

  // IPersist
  HRESULT STDMETHODCALLTYPE GetClassID(CLSID* out) override {
    if (!out) return E_POINTER;
    const auto* cls = CoClass();
    if (!cls) return E_FAIL;
    *out = ToGuid(cls->guid);
    return S_OK;
  }

  // IPersistStreamInit
  HRESULT STDMETHODCALLTYPE IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
  // Reads the whole stream into a memory bag first, so a failed read leaves the control untouched;
  // a successful load clears the dirty flag.
  HRESULT STDMETHODCALLTYPE Load(IStream* stream) override {
    if (!stream) return E_POINTER;
    return Guarded([&] {
      platform::MemoryPropertyBag bag;
      if (const HRESULT hr = ReadSettings(*stream, bag); FAILED(hr)) return hr;
      control_->Load(bag);
      dirty_ = false;
      return S_OK;
    });
  }
  // Records what the control saves and writes that to the stream; the dirty flag is cleared only
  // on success with `clearDirty`.
  HRESULT STDMETHODCALLTYPE Save(IStream* stream, BOOL clearDirty) override {
    if (!stream) return E_POINTER;
    return Guarded([&] {
      RecordingBag bag;
      control_->Save(bag);
      if (const HRESULT hr = WriteSettings(*stream, bag.Saved()); FAILED(hr)) return hr;
      if (clearDirty) dirty_ = false;
      return S_OK;
    });
  }
  // Runs a full save into a recording bag just to measure it, so the size matches what Save would
  // write.
  HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* size) override {
    if (!size) return E_POINTER;
    return Guarded([&] {
      RecordingBag bag;
      control_->Save(bag);
      size->QuadPart = SettingsSize(bag.Saved());
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE InitNew() override {
    return Guarded([&] {
      control_->InitNew();
      dirty_ = false;
      return S_OK;
    });
  }

  // IPersistPropertyBag (InitNew is the one above)
  HRESULT STDMETHODCALLTYPE Load(::IPropertyBag* bag, IErrorLog* log) override {
    if (!bag) return E_POINTER;
    return Guarded([&] {
      HostBag host(bag, log, false);
      control_->Load(host);
      dirty_ = false;
      return S_OK;
    });
  }
  // No error log on save, and saveAll decides whether defaults are written.
  HRESULT STDMETHODCALLTYPE Save(::IPropertyBag* bag, BOOL clearDirty, BOOL saveAll) override {
    if (!bag) return E_POINTER;
    return Guarded([&] {
      HostBag host(bag, nullptr, saveAll != FALSE);
      control_->Save(host);
      if (clearDirty) dirty_ = false;
      return S_OK;
    });
  }

  // platform::ISite
  void OnPropertyChanged(std::string_view name) override {
    // Any change makes IsDirty report S_OK until the next load, InitNew or clearing save.
    dirty_ = true;
    const auto* cls = CoClass();
    const auto* iface = cls ? ServedType(cls->defaultInterface) : nullptr;
    // A name the default interface does not declare is sent as DISPID_UNKNOWN.
    const auto id = iface ? iface->FindId(name) : std::nullopt;
    // Every sink, in the order they connected.
    for (IPropertyNotifySink* sink : changes_.Held()) {
      (void)sink->OnChanged(id ? static_cast<DISPID>(*id) : DISPID_UNKNOWN);
      // Gives back the reference Held took for this call.
      sink->Release();
    }
  }
  // Without visual embedding the control's size is its own business.
  void SetWidth(float) override {}
  void SetHeight(float) override {}
  // Calls event `id` on every sink, in the order they connected. Each sink sees what the
  // sinks before it left in the by-reference arguments; the control sees the final values.
  void RaiseEvent(DispId id, std::span<Variant> args) override {
    const std::vector<::IDispatch*> sinks = events_.Held();
    // Nothing to convert when no sink is connected.
    if (sinks.empty()) return;
    ByRefArguments call(args);
    // When the arguments cannot be prepared, no sink is called and the control's arguments stay as
    // they were.
    if (call.Ready()) {
      for (::IDispatch* sink : sinks) {
        (void)sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, call.Params(),
                           nullptr, nullptr, nullptr);
      }
      (void)call.CopyBack();
    }
    // Releases the references Held took, after the loop, so a sink may unadvise during its call.
    for (::IDispatch* sink : sinks) sink->Release();
  }
  void SetHelpFile(std::string_view) override {}

 private:
  // Turns exceptions from the control into COM results, since none may cross the interface.
  template <class F>
  static HRESULT Guarded(F&& f) {
    try {
      return f();
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
  }

  // With no kind given, tries the method form first, then the property get, then the put.
  static const platform::FuncDesc* FindMember(DispId id, std::optional<InvokeKind> kind = {}) {
    const auto* cls = CoClass();
    const auto* iface = cls ? ServedType(cls->defaultInterface) : nullptr;
    if (!iface) return nullptr;
    if (kind) return iface->FindFunc(id, *kind);
    for (InvokeKind k : {InvokeKind::Method, InvokeKind::PropertyGet, InvokeKind::PropertyPut}) {
      if (const auto* f = iface->FindFunc(id, k)) return f;
    }
    return nullptr;
  }

  // The arguments in declaration order: positional ones (reversed in rgvarg) first, then the
  // named ones at their positions; gaps are Missing.
  static HRESULT Arguments(const DISPPARAMS& params, std::vector<Variant>& args,
                           std::vector<UINT>& origin, UINT* argErr) {
    // Named arguments come first in rgvarg; the rest are positional and stored last to first.
    const UINT named = params.cNamedArgs;
    const UINT positional = params.cArgs - std::min(named, params.cArgs);
    std::size_t size = positional;
    for (UINT i = 0; i < named; ++i) {
      // A negative named id, such as DISPID_PROPERTYPUT on a call, is refused.
      if (params.rgdispidNamedArgs[i] < 0) return DISP_E_PARAMNOTFOUND;
      size = std::max<std::size_t>(size, static_cast<std::size_t>(params.rgdispidNamedArgs[i]) + 1);
    }
    // Caps the vector a host's named ids could otherwise make very large.
    if (size > 64) return DISP_E_BADPARAMCOUNT;
    args.assign(size, Variant::Missing());
    origin.assign(size, 0);
    for (UINT i = 0; i < params.cArgs; ++i) {
      // Example: cArgs 3, one named at position 2: rgvarg[0] goes to 2, rgvarg[1] to 1, rgvarg[2]
      // to 0.
      const std::size_t pos = i < named ? static_cast<std::size_t>(params.rgdispidNamedArgs[i])
                                        : params.cArgs - 1 - i;
      if (const HRESULT hr = FromVariant(params.rgvarg[i], args[pos]); FAILED(hr)) {
        // argErr reports the index into rgvarg, as IDispatch expects.
        if (argErr) *argErr = i;
        return hr;
      }
      origin[pos] = i;
    }
    return S_OK;
  }

  HRESULT Call(DispId id, InvokeKind kind, std::span<Variant> args, Variant* result,
               const DISPPARAMS* params, EXCEPINFO* excep, UINT* argErr,
               const std::vector<UINT>* origin = nullptr) {
    const platform::HResult hr = control_->Invoke(id, kind, args, result);
    if (platform::Succeeded(hr)) return S_OK;
    // For conversion failures the control does not say which argument failed, so this finds it by
    // trying each against its declared type.
    if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW || hr == DISP_E_PARAMNOTFOUND) {
      // Which argument would not convert: the first one the declaration refuses.
      if (argErr && params->cArgs) *argErr = 0;
      if (const platform::FuncDesc* f = FindMember(id, kind); f && argErr) {
        for (std::size_t i = 0; i < args.size() && i < f->params.size(); ++i) {
          Variant converted;
          const VarTypeOrMissing want{f->params[i]};
          // Optional parameters are not tested, even when supplied.
          if (want.skip) continue;
          if (platform::Failed(platform::ChangeType(args[i], want.type, converted))) {
            *argErr = origin && i < origin->size() ? (*origin)[i] : 0;
            break;
          }
        }
      }
      return hr;
    }
    if (IsDispatchError(hr)) return hr;
    return Describe(excep, hr);
  }

  // A parameter's declared type, and whether the check in Call leaves it out because it is
  // optional.
  struct VarTypeOrMissing {
    explicit VarTypeOrMissing(const platform::ParamDesc& p)
        : type(p.type), skip(p.optional) {}
    platform::VarType type;
    bool skip;
  };

  // Starts at 1 for the creator, who releases it after its QueryInterface.
  ULONG refs_ = 1;
  platform::IControl* control_;
  EventPoint events_;
  ChangePoint changes_;
  bool dirty_ = false;

  friend class SinkPoint<::IDispatch>;
  friend class SinkPoint<IPropertyNotifySink>;
};

template <class SinkI>
ULONG SinkPoint<SinkI>::AddRef() { return owner_.AddRef(); }
template <class SinkI>
ULONG SinkPoint<SinkI>::Release() { return owner_.Release(); }
template <class SinkI>
HRESULT SinkPoint<SinkI>::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (!out) return E_POINTER;
  owner_.AddRef();
  *out = &owner_;
  return S_OK;
}

}  // namespace

// A single lock for the module, made on first use.
platform::ModuleLock& DllLock() {
  static platform::ModuleLock lock;
  return lock;
}

// Finds the module that contains this code by the address of one of its functions; the reference
// count is left unchanged, so nothing needs freeing.
HMODULE OwnModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&DllLock), &module);
  return module;
}

// GetModuleFileNameW returns the buffer size when it truncates, so the buffer doubles from
// MAX_PATH: 260, 520, up to 33280, where a path still too long gives empty.
std::wstring OwnPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(OwnModule(), path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

// Loads once under a mutex and keeps the library for the process without registering it. A failed
// load leaves null, so the next call tries again.
ITypeLib* OwnTypeLib() {
  static std::mutex mutex;
  static ITypeLib* lib = nullptr;
  std::lock_guard lock(mutex);
  if (!lib) {
    const std::wstring path = OwnPath();
    if (!path.empty() && FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib))) lib = nullptr;
  }
  return lib;
}

// Copies the bytes as they stand, so they must already be in GUID memory layout.
GUID ToGuid(const platform::Guid& g) {
  GUID out;
  const auto bytes = g.Bytes();
  static_assert(sizeof out == bytes.size());
  std::memcpy(&out, bytes.data(), sizeof out);
  return out;
}

// The new object starts with one reference. QueryInterface adds the caller's and Release drops the
// first, so a refused IID deletes the object, which releases `control`.
HRESULT CreateControlObject(platform::IControl* control, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!control) return E_INVALIDARG;
  ControlObject* object = new ControlObject(control);
  const HRESULT hr = object->QueryInterface(riid, out);
  object->Release();
  return hr;
}

}  // namespace platform::win32::com
