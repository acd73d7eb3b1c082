// SPDX-License-Identifier: MIT
// A minimal component library the loader tests register and load: class "Fixture.Counter"
// whose Add method adds to a running total readable through the Total property.
#include <cstring>
#include <type_traits>

#include "platform/Dispatch.h"
#include "platform/EntryPoints.h"
#include "platform/TypeLib.h"
#include "platform/Variant.h"

#include "tests/unit/fixture_lib/FixtureIds.h"

namespace {

using namespace platform;

// Counts live Counter objects, factory references handed out and server locks; DllCanUnloadNow
// allows unloading only while this is idle.
ModuleLock g_lock;

// Built once, on the first call, by the lambda that initialises the function-local static. The
// interface has Add, taking one Long parameter n and returning Long, and a Total getter; the class
// names _DCounter as its default by name. The identifiers come from FixtureIds.h, which the tests
// share.
const TypeLibDesc& Library() {
  static const TypeLibDesc lib = [] {
    TypeLibDesc l;
    l.name = "FixtureLib";
    l.guid = *Guid::Parse(fixture::kLibId);
    l.majorVersion = 1;
    TypeDesc iface;
    iface.name = "_DCounter";
    iface.guid = *Guid::Parse(fixture::kIid);
    iface.funcs = {
        {"Add", fixture::kAddId, InvokeKind::Method, {{"n", VarType::Long, false, false}},
         VarType::Long},
        {"Total", fixture::kTotalId, InvokeKind::PropertyGet, {}, VarType::Long},
    };
    TypeDesc coclass;
    coclass.kind = TypeKind::CoClass;
    coclass.name = "Counter";
    coclass.guid = *Guid::Parse(fixture::kClsid);
    coclass.defaultInterface = "_DCounter";
    l.types = {iface, coclass};
    return l;
  }();
  return lib;
}

// Serialized once and kept, so the pointer AutomationGetResource hands out stays valid for as long
// as the module is loaded.
const std::string& TypeLibBytes() {
  static const std::string bytes = SerializeTypeLib(Library());
  return bytes;
}

class Counter final : public IControl {
 public:
  // The dispatch table is built from the _DCounter description, so names resolve to the library's
  // identifiers; the handlers are registered below.
  Counter() : table_(*Library().FindType("_DCounter")) {
    // Each Counter holds one lock count from construction until its destructor removes it.
    g_lock.Add();
    (void)table_.On(fixture::kAddId, InvokeKind::Method,
                    [this](std::span<const Variant> args, Variant& result) {
                      // Adds the first argument to the running total and returns the new total:
                      // Add(3) then Add(4) return 3 and then 7.
                      total_ += args[0].AsLong();
                      result = Variant::Long(total_);
                      return S_OK;
                    });
    (void)table_.On(fixture::kTotalId, InvokeKind::PropertyGet,
                    [this](std::span<const Variant>, Variant& result) {
                      result = Variant::Long(total_);
                      return S_OK;
                    });
  }
  ~Counter() override { g_lock.Remove(); }

  std::uint32_t AddRef() override { return ++refs_; }
  // refs_ starts at 1, so the single reference CreateInstance hands out is the one whose release
  // deletes the object.
  std::uint32_t Release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HResult GetIDsOfNames(std::string_view name, DispId& id) override {
    return table_.GetIDsOfNames(name, id);
  }
  HResult Invoke(DispId id, InvokeKind kind, std::span<Variant> args, Variant* result) override {
    return table_.Invoke(id, kind, args, result);
  }
  // These control hooks do nothing: the counter keeps no site, no saved properties and no layout.
  void SetSite(ISite*) override {}
  void InitNew() override {}
  void Load(IPropertyBag&) override {}
  void Save(IPropertyBag&) override {}
  void Resize() override {}

 private:
  std::atomic<std::uint32_t> refs_{1};
  // Each instance keeps its own total, starting at 0.
  std::int32_t total_ = 0;
  DispatchTable table_;
};

// A single static instance that is never deleted. AddRef and Release do not count references; they
// adjust g_lock and return fixed values.
class Factory final : public IClassFactory {
 public:
  std::uint32_t AddRef() override {
    g_lock.Add();
    return 2;
  }
  std::uint32_t Release() override {
    g_lock.Remove();
    return 1;
  }
  HResult CreateInstance(IControl*& control) override {
    control = new Counter();
    return S_OK;
  }
  HResult LockServer(bool lock) override {
    lock ? g_lock.Add() : g_lock.Remove();
    return S_OK;
  }
};

Factory g_factory;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HResult DllGetClassObject(const Guid* clsid,
                                                                 IClassFactory** factory) {
  // Returns E_POINTER when either pointer is missing; otherwise *factory is cleared first, so the
  // caller sees null on any failure after this point.
  if (!clsid || !factory) return E_POINTER;
  *factory = nullptr;
  // Only the fixture's class identifier is served; any other gives CLASS_E_CLASSNOTAVAILABLE.
  if (*clsid != *Guid::Parse(fixture::kClsid)) return CLASS_E_CLASSNOTAVAILABLE;
  // The handed-out reference is counted in g_lock, so DllCanUnloadNow answers S_FALSE until the
  // caller releases it.
  g_factory.AddRef();
  *factory = &g_factory;
  return S_OK;
}

__attribute__((visibility("default"))) HResult DllCanUnloadNow() {
  return g_lock.Idle() ? S_OK : S_FALSE;
}

__attribute__((visibility("default"))) HResult AutomationGetResource(const char* type,
                                                                     int number,
                                                                     const void** data,
                                                                     std::size_t* size) {
  if (!type || !data || !size) return E_POINTER;
  // The only resource served is type "TYPELIB", number 1.
  if (std::strcmp(type, "TYPELIB") != 0 || number != 1) return E_INVALIDARG;
  *data = TypeLibBytes().data();
  *size = TypeLibBytes().size();
  return S_OK;
}

}  // extern "C"

// The exported functions must match the types the loader casts them to.
static_assert(std::is_same_v<decltype(&DllGetClassObject), DllGetClassObjectFn>);
static_assert(std::is_same_v<decltype(&DllCanUnloadNow), DllCanUnloadNowFn>);
static_assert(std::is_same_v<decltype(&AutomationGetResource), AutomationGetResourceFn>);
