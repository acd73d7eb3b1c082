// SPDX-License-Identifier: MIT
// The platform headers come before the Windows ones (see ComVariant.h); below them only the
// Windows names of result codes are used.
#include "tools/automate/ComControl.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "platform/PropertyBag.h"
#include "platform/win32/ComRef.h"
#include "tools/automate/ComVariant.h"

#include <ocidl.h>
#include <oleauto.h>
#include <olectl.h>

namespace automate {

namespace {

using platform::DispId;
using platform::FuncDesc;
using platform::InvokeKind;
using platform::ParamDesc;
using platform::TypeDesc;
using platform::TypeLibDesc;
using platform::Variant;
using platform::VarType;
using win::FromPlatform;
using win::Narrow;
using win::ToPlatform;
using win::Widen;

template <class T>
using Com = platform::win32::ComRef<T>;

// Copies field by field between the COM GUID and the platform Guid, data4 byte for byte. ToGuid
// below is its inverse, so a round trip gives back the same value; the constructor relies on this
// to compare class GUIDs.
platform::Guid FromGuid(const GUID& g) {
  platform::Guid out;
  out.data1 = g.Data1;
  out.data2 = g.Data2;
  out.data3 = g.Data3;
  for (int i = 0; i < 8; ++i) out.data4[static_cast<std::size_t>(i)] = g.Data4[i];
  return out;
}

GUID ToGuid(const platform::Guid& g) {
  GUID out;
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  for (int i = 0; i < 8; ++i) out.Data4[i] = g.data4[static_cast<std::size_t>(i)];
  return out;
}

// With MEMBERID_NIL this gives the type's own name, otherwise the member's. A failed lookup gives
// an empty string, and the BSTR is freed once it has been narrowed.
std::string NameOf(ITypeInfo* info, MEMBERID id) {
  BSTR name = nullptr;
  if (FAILED(info->GetDocumentation(id, &name, nullptr, nullptr, nullptr))) return {};
  std::string out = Narrow(name);
  SysFreeString(name);
  return out;
}

// The platform type of a type description; Empty for Variant or anything it has no name for.
VarType TypeOf(ITypeInfo* info, const TYPEDESC& desc, bool* byRef) {
  const TYPEDESC* t = &desc;
  if (byRef) *byRef = false;
  // Only one level of VT_PTR is stripped, and it marks the parameter by-reference, so a long*
  // reads as Long by reference. A pointer to a pointer falls through to Empty.
  if (t->vt == VT_PTR && t->lptdesc) {
    if (byRef) *byRef = true;
    t = t->lptdesc;
  }
  switch (t->vt) {
    case VT_I2:
      return VarType::Integer;
    case VT_I4:
    case VT_INT:
      return VarType::Long;
    case VT_R4:
      return VarType::Single;
    case VT_BOOL:
      return VarType::Boolean;
    case VT_BSTR:
      return VarType::String;
    // Resolves the referenced type: an enum reads as Long, an alias recurses into its target type,
    // and anything else (interfaces, records) reads as Empty.
    case VT_USERDEFINED: {
      Com<ITypeInfo> ref;
      if (FAILED(info->GetRefTypeInfo(t->hreftype, ref.out()))) return VarType::Empty;
      TYPEATTR* attr = nullptr;
      if (FAILED(ref->GetTypeAttr(&attr))) return VarType::Empty;
      VarType type = VarType::Empty;
      if (attr->typekind == TKIND_ENUM) type = VarType::Long;
      if (attr->typekind == TKIND_ALIAS) type = TypeOf(ref.get(), attr->tdescAlias, nullptr);
      ref->ReleaseTypeAttr(attr);
      return type;
    }
    default:
      return VarType::Empty;
  }
}

// A dispatch interface (or the dispatch side of a dual one) as the interpreter reads it.
bool DescribeInterface(ITypeInfo* info, TypeDesc& out) {
  TYPEATTR* attr = nullptr;
  if (FAILED(info->GetTypeAttr(&attr))) return false;
  // For a dual interface, implementation type -1 is its dispatch side, which is described instead.
  // The attributes are released first because the recursive call returns straight out of this
  // frame.
  if (attr->typekind == TKIND_INTERFACE && (attr->wTypeFlags & TYPEFLAG_FDUAL)) {
    info->ReleaseTypeAttr(attr);
    HREFTYPE href;
    Com<ITypeInfo> dispatch;
    if (FAILED(info->GetRefTypeOfImplType(-1, &href)) ||
        FAILED(info->GetRefTypeInfo(href, dispatch.out())))
      return false;
    return DescribeInterface(dispatch.get(), out);
  }
  out.kind = platform::TypeKind::Interface;
  out.guid = FromGuid(attr->guid);
  out.name = NameOf(info, MEMBERID_NIL);
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FUNCDESC* f = nullptr;
    if (FAILED(info->GetFuncDesc(i, &f))) continue;
    // Restricted functions are left out, so the interpreter never sees them.
    if (f->wFuncFlags & FUNCFLAG_FRESTRICTED) {
      info->ReleaseFuncDesc(f);
      continue;
    }
    FuncDesc fd;
    fd.id = f->memid;
    // Any invoke kind other than get or func reads as PropertyPut, including PROPERTYPUTREF.
    fd.kind = f->invkind == INVOKE_PROPERTYGET ? InvokeKind::PropertyGet
              : f->invkind == INVOKE_FUNC      ? InvokeKind::Method
                                               : InvokeKind::PropertyPut;
    // There is room for the function's name plus one name per parameter. A parameter gets a name
    // only when GetNames returned that many, so parameter p uses names[p + 1] only while p + 1 <
    // count.
    std::vector<BSTR> names(static_cast<std::size_t>(f->cParams) + 1, nullptr);
    UINT count = 0;
    info->GetNames(f->memid, names.data(), static_cast<UINT>(names.size()), &count);
    if (count > 0) fd.name = Narrow(names[0]);
    fd.result = TypeOf(info, f->elemdescFunc.tdesc, nullptr);
    for (SHORT p = 0; p < f->cParams; ++p) {
      const ELEMDESC& e = f->lprgelemdescParam[p];
      ParamDesc pd;
      if (static_cast<UINT>(p) + 1 < count) pd.name = Narrow(names[static_cast<std::size_t>(p) + 1]);
      pd.type = TypeOf(info, e.tdesc, &pd.byRef);
      pd.optional = (e.paramdesc.wParamFlags & PARAMFLAG_FOPT) != 0;
      // A retval parameter becomes the function's result type and is left out of the parameter
      // list, so the call looks like it returns the value.
      if (e.paramdesc.wParamFlags & PARAMFLAG_FRETVAL) {
        fd.result = pd.type;
        continue;
      }
      fd.params.push_back(std::move(pd));
    }
    for (BSTR b : names) SysFreeString(b);
    out.funcs.push_back(std::move(fd));
    info->ReleaseFuncDesc(f);
  }
  // Properties a dispatch interface declares as such.
  for (UINT i = 0; i < attr->cVars; ++i) {
    VARDESC* v = nullptr;
    if (FAILED(info->GetVarDesc(i, &v))) continue;
    FuncDesc get;
    get.id = v->memid;
    get.kind = InvokeKind::PropertyGet;
    get.name = NameOf(info, v->memid);
    get.result = TypeOf(info, v->elemdescVar.tdesc, nullptr);
    // A writable variable yields a put entry, pushed before the get entry. It has one parameter
    // with the property's own name and type, neither optional nor by reference.
    if (!(v->wVarFlags & VARFLAG_FREADONLY)) {
      FuncDesc put{get.name, get.id, InvokeKind::PropertyPut, {}, VarType::Empty};
      put.params.push_back(ParamDesc{get.name, get.result, false, false});
      out.funcs.push_back(std::move(put));
    }
    out.funcs.push_back(std::move(get));
    info->ReleaseVarDesc(v);
  }
  info->ReleaseTypeAttr(attr);
  return true;
}

// The class's type library as the interpreter reads it: the class with its default interface
// and default event interface. Found through IProvideClassInfo, else through the library that
// holds the object's dispatch interface; a class no library describes gets one made from the
// dispatch interface alone (no events), named after the programmatic identifier.
HRESULT DescribeClass(::IDispatch* object, const CLSID& clsid, std::string_view progId,
                      TypeLibDesc& lib) {
  // The coclass is looked up first through IProvideClassInfo. Failing that, the CLSID is looked up
  // in the library that contains the object's first dispatch type info.
  Com<ITypeInfo> coclass;
  Com<IProvideClassInfo> provide;
  if (SUCCEEDED(object->QueryInterface(IID_IProvideClassInfo, provide.outVoid())))
    provide->GetClassInfo(coclass.out());
  Com<ITypeInfo> dispatchInfo;
  UINT infos = 0;
  if (!coclass && SUCCEEDED(object->GetTypeInfoCount(&infos)) && infos > 0 &&
      SUCCEEDED(object->GetTypeInfo(0, LOCALE_USER_DEFAULT, dispatchInfo.out()))) {
    Com<ITypeLib> container;
    UINT index = 0;
    if (SUCCEEDED(dispatchInfo->GetContainingTypeLib(container.out(), &index)))
      container->GetTypeInfoOfGuid(clsid, coclass.out());
  }
  TypeDesc cls;
  cls.kind = platform::TypeKind::CoClass;
  cls.guid = FromGuid(clsid);
  if (coclass) {
    Com<ITypeLib> container;
    UINT index = 0;
    if (SUCCEEDED(coclass->GetContainingTypeLib(container.out(), &index))) {
      BSTR name = nullptr;
      if (SUCCEEDED(container->GetDocumentation(-1, &name, nullptr, nullptr, nullptr))) {
        lib.name = Narrow(name);
        SysFreeString(name);
      }
    }
    cls.name = NameOf(coclass.get(), MEMBERID_NIL);
    TYPEATTR* attr = nullptr;
    if (FAILED(coclass->GetTypeAttr(&attr))) return E_FAIL;
    const WORD impls = attr->cImplTypes;
    coclass->ReleaseTypeAttr(attr);
    // Each implemented interface is sorted into the source slot or the default-interface slot. For
    // example, with A (no flags) then B (default), both are described and pushed, and the slot
    // ends up naming B.
    for (UINT i = 0; i < impls; ++i) {
      INT flags = 0;
      HREFTYPE href;
      Com<ITypeInfo> impl;
      if (FAILED(coclass->GetImplTypeFlags(i, &flags)) ||
          FAILED(coclass->GetRefTypeOfImplType(i, &href)) ||
          FAILED(coclass->GetRefTypeInfo(href, impl.out())))
        continue;
      const bool source = (flags & IMPLTYPEFLAG_FSOURCE) != 0;
      std::string& slot = source ? cls.defaultSource : cls.defaultInterface;
      // The default of each kind, else the first.
      if (!slot.empty() && !(flags & IMPLTYPEFLAG_FDEFAULT)) continue;
      TypeDesc iface;
      if (!DescribeInterface(impl.get(), iface)) continue;
      slot = iface.name;
      lib.types.push_back(std::move(iface));
    }
  } else if (dispatchInfo) {
    TypeDesc iface;
    if (!DescribeInterface(dispatchInfo.get(), iface)) return E_FAIL;
    // "Lib.Thing" gives the class name "Thing"; a progId with no dot is used whole.
    const auto dot = progId.find('.');
    cls.name = std::string(dot == std::string_view::npos ? progId : progId.substr(dot + 1));
    cls.defaultInterface = iface.name;
    lib.types.push_back(std::move(iface));
  } else {
    return TYPE_E_ELEMENTNOTFOUND;
  }
  // The class goes in after its interfaces, so lib.types ends with the CoClass entry.
  lib.types.push_back(std::move(cls));
  return S_OK;
}

// Calls to IUnknown shared by the small COM objects below.
template <class Base>
class Unknown : public Base {
 public:
  // The count starts at 1, so the creator holds the first reference, and the last Release deletes
  // the object.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Unknown() = default;
  // Clears *out before refusing. It accepts only IUnknown or the interface given as own, and adds
  // a reference for the caller on success.
  HRESULT Answer(REFIID iid, REFIID own, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != own) return E_NOINTERFACE;
    *out = static_cast<Base*>(this);
    AddRef();
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// Receives the control's events: each is raised to the interpreter's site with its arguments
// in declaration order, by-reference ones as references to local variables whose values are
// written back when the interpreter has seen them.
class EventSink final : public Unknown<::IDispatch> {
 public:
  // source_ is the event interface's IID; QueryInterface answers it as well as IDispatch, so a
  // connection point can accept the sink.
  explicit EventSink(const IID& source) : source_(source) {}
  void Detach() { site_ = nullptr; }
  void Attach(platform::ISite* site) { site_ = site; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IDispatch) return Answer(iid, IID_IDispatch, out);
    return Answer(iid, source_, out);
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params,
                                   VARIANT*, EXCEPINFO*, UINT*) override {
    // Without a site, events are dropped but still reported as handled.
    if (!site_) return S_OK;
    const UINT n = params ? params->cArgs : 0;
    struct Local {
      std::int16_t i16 = 0;
      std::int32_t i32 = 0;
      float f = 0;
      std::string s;
    };
    // Both vectors are sized once, before any reference Variant takes the address of a Local, so
    // those pointers stay valid through RaiseEvent.
    std::vector<Local> locals(n);
    std::vector<Variant> args(n);
    for (UINT k = 0; k < n; ++k) {
      // rgvarg holds the arguments last first, so args[k] is the k-th declared argument; with n =
      // 3, k = 0 reads rgvarg[2].
      VARIANTARG& v = params->rgvarg[n - 1 - k];
      Local& l = locals[k];
      switch (V_VT(&v)) {
        case VT_BYREF | VT_I2:
          l.i16 = *V_I2REF(&v);
          args[k] = Variant::RefInteger(&l.i16);
          break;
        case VT_BYREF | VT_I4:
          l.i32 = *V_I4REF(&v);
          args[k] = Variant::RefLong(&l.i32);
          break;
        case VT_BYREF | VT_R4:
          l.f = *V_R4REF(&v);
          args[k] = Variant::RefSingle(&l.f);
          break;
        case VT_BYREF | VT_BOOL:
          l.i16 = *V_BOOLREF(&v);
          args[k] = Variant::RefBoolean(&l.i16);
          break;
        case VT_BYREF | VT_BSTR:
          l.s = Narrow(*V_BSTRREF(&v));
          args[k] = Variant::RefString(&l.s);
          break;
        default:
          // Other types pass by value; one that fails to convert becomes an empty Variant rather
          // than failing the event.
          if (FAILED(ToPlatform(v, args[k]))) args[k] = Variant();
      }
    }
    // The site is read once before the call; Detach may clear site_ while the event runs.
    platform::ISite* const site = site_;
    AddRef();  // the interpreter may release the control, and with it this sink
    site->RaiseEvent(id, args);
    // The second pass copies back whatever the interpreter wrote into the locals, with the same
    // index mapping as the first.
    for (UINT k = 0; k < n; ++k) {
      VARIANTARG& v = params->rgvarg[n - 1 - k];
      const Local& l = locals[k];
      switch (V_VT(&v)) {
        case VT_BYREF | VT_I2: *V_I2REF(&v) = l.i16; break;
        case VT_BYREF | VT_I4: *V_I4REF(&v) = l.i32; break;
        case VT_BYREF | VT_R4: *V_R4REF(&v) = l.f; break;
        // The boolean was kept as a 16-bit value; any nonzero value goes back as VARIANT_TRUE.
        case VT_BYREF | VT_BOOL: *V_BOOLREF(&v) = l.i16 ? VARIANT_TRUE : VARIANT_FALSE; break;
        case VT_BYREF | VT_BSTR:
          // The string is replaced only when it changed; the caller's old BSTR is freed before the
          // new one takes its place.
          if (Narrow(*V_BSTRREF(&v)) != l.s) {
            const std::wstring w = Widen(l.s);
            SysFreeString(*V_BSTRREF(&v));
            *V_BSTRREF(&v) = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
          }
          break;
        default: break;
      }
    }
    Release();
    return S_OK;
  }

 private:
  IID source_;
  platform::ISite* site_ = nullptr;
};

// Receives the control's property-change notices and hands them on by name.
class ChangeSink final : public Unknown<IPropertyNotifySink> {
 public:
  explicit ChangeSink(std::map<DISPID, std::string> names) : names_(std::move(names)) {}
  void Attach(platform::ISite* site) { site_ = site; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return Answer(iid, IID_IPropertyNotifySink, out);
  }
  // Names come from the default interface's non-method entries. Unknown DISPIDs, or a missing
  // site, are ignored.
  HRESULT STDMETHODCALLTYPE OnChanged(DISPID id) override {
    const auto it = names_.find(id);
    if (site_ && it != names_.end()) site_->OnPropertyChanged(it->second);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnRequestEdit(DISPID) override { return S_OK; }

 private:
  std::map<DISPID, std::string> names_;
  platform::ISite* site_ = nullptr;
};

// A property bag over the platform's, for IPersistPropertyBag::Load.
class BagReader final : public Unknown<IPropertyBag> {
 public:
  explicit BagReader(platform::IPropertyBag& bag) : bag_(bag) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return Answer(iid, IID_IPropertyBag, out);
  }
  HRESULT STDMETHODCALLTYPE Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
    if (!name || !value) return E_POINTER;
    Variant saved;
    // A Missing default coming back means the platform bag has no value of that name, which is
    // reported as E_INVALIDARG.
    if (FAILED(bag_.Read(Narrow(name, static_cast<std::size_t>(lstrlenW(name))), saved,
                         Variant::Missing())) ||
        saved.Type() == VarType::Missing)
      return E_INVALIDARG;
    VARIANT v;
    HRESULT hr = FromPlatform(saved, v);
    if (FAILED(hr)) return hr;
    // The type already in *value is the one the caller wants. VT_EMPTY or an exact match takes the
    // converted value as it is; otherwise VariantChangeType converts it and the intermediate is
    // cleared.
    const VARTYPE wanted = V_VT(value);
    VariantClear(value);
    if (wanted == VT_EMPTY || wanted == V_VT(&v)) {
      *value = v;  // handed over, not copied
      return S_OK;
    }
    hr = VariantChangeType(value, &v, 0, wanted);
    VariantClear(&v);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE Write(LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }

 private:
  platform::IPropertyBag& bag_;
};

// A property bag that records what IPersistPropertyBag::Save writes, in order.
class BagWriter final : public Unknown<IPropertyBag> {
 public:
  std::vector<std::pair<std::string, Variant>> writes;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return Answer(iid, IID_IPropertyBag, out);
  }
  // Only Save uses this bag, so reading always fails.
  HRESULT STDMETHODCALLTYPE Read(LPCOLESTR, VARIANT*, IErrorLog*) override {
    return E_INVALIDARG;
  }
  HRESULT STDMETHODCALLTYPE Write(LPCOLESTR name, VARIANT* value) override {
    if (!name || !value) return E_POINTER;
    Variant v;
    const HRESULT hr = ToPlatform(*value, v);
    if (FAILED(hr)) return hr;
    // Entries keep the order in which the control wrote them; Save in ComControl walks them in
    // that order.
    writes.emplace_back(Narrow(name, static_cast<std::size_t>(lstrlenW(name))), std::move(v));
    return S_OK;
  }
};

// What a control saves, through IPersistPropertyBag with every property.
HRESULT SaveAll(::IDispatch* object, BagWriter& bag) {
  Com<IPersistPropertyBag> persist;
  HRESULT hr = object->QueryInterface(IID_IPersistPropertyBag, persist.outVoid());
  if (FAILED(hr)) return hr;
  // Asks for every property and leaves the control's dirty flag alone.
  return persist->Save(&bag, FALSE, TRUE);
}

// Prefers the property-bag initialisation, then the stream one; a control with neither needs no
// initialisation and counts as success.
HRESULT InitNewObject(::IDispatch* object) {
  Com<IPersistPropertyBag> bag;
  if (SUCCEEDED(object->QueryInterface(IID_IPersistPropertyBag, bag.outVoid())))
    return bag->InitNew();
  Com<IPersistStreamInit> stream;
  if (SUCCEEDED(object->QueryInterface(IID_IPersistStreamInit, stream.outVoid())))
    return stream->InitNew();
  return S_OK;
}

// A COM object behind the interpreter's IControl.
class ComControl final : public platform::IControl {
 public:
  // Collects the property names of the default interface of the coclass whose GUID matches clsid,
  // and records that class's source interface. The change sink is created with one reference,
  // owned by this control.
  ComControl(::IDispatch* object, const CLSID& clsid, const TypeLibDesc& lib) : clsid_(clsid) {
    object_ = object;
    object_->AddRef();
    std::map<DISPID, std::string> properties;
    for (const auto& t : lib.types) {
      if (t.kind != platform::TypeKind::CoClass || t.guid != FromGuid(clsid)) continue;
      if (const TypeDesc* iface = lib.FindType(t.defaultInterface))
        for (const auto& f : iface->funcs)
          if (f.kind != InvokeKind::Method) properties.emplace(f.id, f.name);
      if (const TypeDesc* source = lib.FindType(t.defaultSource)) {
        hasSource_ = true;
        source_ = ToGuid(source->guid);
      }
    }
    changes_ = new ChangeSink(std::move(properties));
  }

  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  platform::HResult GetIDsOfNames(std::string_view name, DispId& id) override {
    std::wstring wide = Widen(name);
    LPOLESTR names[] = {wide.data()};
    DISPID dispid = DISPID_UNKNOWN;
    const HRESULT hr = object_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid);
    // The id is written only on success.
    if (SUCCEEDED(hr)) id = dispid;
    return hr;
  }

  platform::HResult Invoke(DispId id, InvokeKind kind, std::span<Variant> args,
                           Variant* result) override {
    const std::size_t n = args.size();
    std::vector<VARIANTARG> values(n);
    HRESULT hr = S_OK;
    for (std::size_t i = 0; i < n; ++i) {
      // Dispatch takes its arguments last first.
      VARIANTARG& v = values[n - 1 - i];
      VariantInit(&v);
      // After the first failed conversion the remaining slots are only initialised, so the
      // VariantClear loop at the end is sound for all of them.
      if (SUCCEEDED(hr)) hr = FromPlatform(args[i].Deref(), v);
    }
    if (SUCCEEDED(hr)) {
      DISPID put = DISPID_PROPERTYPUT;
      // A property put must name its value argument DISPID_PROPERTYPUT, so that one named argument
      // is added.
      DISPPARAMS params{values.data(), nullptr, static_cast<UINT>(n), 0};
      if (kind == InvokeKind::PropertyPut) {
        params.rgdispidNamedArgs = &put;
        params.cNamedArgs = 1;
      }
      const WORD flags = kind == InvokeKind::Method        ? DISPATCH_METHOD
                         : kind == InvokeKind::PropertyGet ? DISPATCH_PROPERTYGET
                                                           : DISPATCH_PROPERTYPUT;
      VARIANT out;
      VariantInit(&out);
      EXCEPINFO exception{};
      UINT argError = 0;
      hr = object_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                           result ? &out : nullptr, &exception, &argError);
      // An exception is turned into its own scode, or E_FAIL when that is zero, after any deferred
      // fill-in; its strings are freed here.
      if (hr == DISP_E_EXCEPTION) {
        if (exception.pfnDeferredFillIn) exception.pfnDeferredFillIn(&exception);
        hr = exception.scode ? exception.scode : E_FAIL;
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
        SysFreeString(exception.bstrHelpFile);
      }
      // The result is converted only on success, but the returned VARIANT is always cleared.
      if (SUCCEEDED(hr) && result) hr = ToPlatform(out, *result);
      VariantClear(&out);
    }
    for (auto& v : values) VariantClear(&v);
    return hr;
  }

  // Each call hands the new site to the sinks, but connection points are advised only once, at the
  // first non-null site. connected_ is set first, so a failure is not retried.
  void SetSite(platform::ISite* site) override {
    site_ = site;
    changes_->Attach(site);
    if (events_) events_->Attach(site);
    if (!site || connected_) return;
    connected_ = true;
    Com<IConnectionPointContainer> container;
    if (FAILED(object_->QueryInterface(IID_IConnectionPointContainer, container.outVoid())))
      return;
    Com<IConnectionPoint> point;
    DWORD cookie = 0;
    if (hasSource_ && SUCCEEDED(container->FindConnectionPoint(source_, point.out()))) {
      events_ = new EventSink(source_);
      events_->Attach(site);
      // A refused Advise drops the event sink, so events_ stays null and later SetSite calls skip
      // it.
      if (FAILED(point->Advise(events_, &cookie))) {
        events_->Release();
        events_ = nullptr;
      }
    }
    // The property-change sink is advised whether or not an event source was found.
    if (SUCCEEDED(container->FindConnectionPoint(IID_IPropertyNotifySink, point.out())))
      point->Advise(changes_, &cookie);
  }

  void InitNew() override { InitNewObject(object_); }

  void Load(platform::IPropertyBag& bag) override {
    Com<IPersistPropertyBag> persist;
    // A control that cannot load from a property bag is initialised as new instead.
    if (FAILED(object_->QueryInterface(IID_IPersistPropertyBag, persist.outVoid()))) {
      InitNewObject(object_);
      return;
    }
    // The reader starts with one reference; Release after Load frees it unless the control kept
    // one.
    BagReader* reader = new BagReader(bag);
    persist->Load(reader, nullptr);
    reader->Release();
  }

  void Save(platform::IPropertyBag& bag) override {
    // Each value with its default: what a new control of the class saves under that name.
    BagWriter* mine = new BagWriter;
    // fresh collects what a newly created control of the same class saves. If that instance cannot
    // be made, fresh stays empty and every default is an empty Variant.
    BagWriter* fresh = new BagWriter;
    if (SUCCEEDED(SaveAll(object_, *mine))) {
      Com<::IDispatch> blank;
      if (SUCCEEDED(CoCreateInstance(clsid_, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                     blank.outVoid())) &&
          SUCCEEDED(InitNewObject(blank.get())))
        (void)SaveAll(blank.get(), *fresh);
      for (const auto& [name, value] : mine->writes) {
        Variant def;
        // When a name repeats in fresh, the last match wins.
        for (const auto& [n, v] : fresh->writes)
          if (n == name) def = v;
        (void)bag.Write(name, value, def);
      }
    }
    mine->Release();
    fresh->Release();
  }

  void Resize() override {
    // A control that takes part in OLE embedding tells its size; others keep the host's.
    Com<IOleObject> ole;
    SIZEL size{};
    if (!site_ || FAILED(object_->QueryInterface(IID_IOleObject, ole.outVoid())) ||
        FAILED(ole->GetExtent(DVASPECT_CONTENT, &size)))
      return;
    // HIMETRIC (hundredths of a millimetre) to twips (1440 an inch).
    site_->SetWidth(std::round(static_cast<float>(size.cx) * 1440.0f / 2540.0f));
    site_->SetHeight(std::round(static_cast<float>(size.cy) * 1440.0f / 2540.0f));
  }

 private:
  ~ComControl() override {
    // The sinks stay advised while the object goes: what its teardown raises still reaches
    // the interpreter, whose sites outlive the controls; the object releases them itself.
    // An object someone else still holds reaches no site any more.
    object_->Release();
    if (events_) {
      events_->Detach();
      events_->Release();
    }
    // Clearing the site first means a notice arriving after this point, from a holder of the sink,
    // reaches nobody.
    changes_->Attach(nullptr);
    changes_->Release();
  }

  // Starts at 1; CreateComControl adopts that reference instead of adding one.
  std::atomic<std::uint32_t> refs_{1};
  ::IDispatch* object_ = nullptr;
  CLSID clsid_;
  bool hasSource_ = false;
  IID source_{};
  platform::ISite* site_ = nullptr;
  EventSink* events_ = nullptr;
  ChangeSink* changes_ = nullptr;
  bool connected_ = false;
};

}  // namespace

// Resolves the progId to a CLSID, creates the object in-process for IDispatch, describes its
// class, and only then wraps it. Any failure returns before out is touched.
platform::HResult CreateComControl(std::string_view progId, CreatedControl& out) {
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(Widen(progId).c_str(), &clsid);
  // An identifier nobody registered reads as on Linux: a class not registered.
  if (hr == CO_E_CLASSSTRING) hr = REGDB_E_CLASSNOTREG;
  if (FAILED(hr)) return hr;
  Com<::IDispatch> object;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object.outVoid());
  if (FAILED(hr)) return hr;
  TypeLibDesc lib;
  hr = DescribeClass(object.get(), clsid, progId, lib);
  if (FAILED(hr)) return hr;
  out.clsid = FromGuid(clsid);
  // The control adds its own reference to the object, so the local Com reference can release its
  // one on return.
  out.control = platform::Ref<platform::IControl>::Adopt(new ComControl(object.get(), clsid, lib));
  out.typeLib = std::move(lib);
  return S_OK;
}

std::string DescribeComRegistry() { return "HKEY_CLASSES_ROOT"; }

}  // namespace automate
