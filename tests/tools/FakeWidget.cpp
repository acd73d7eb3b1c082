// SPDX-License-Identifier: MIT
#include "tests/tools/FakeWidget.h"

#include <QObject>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/Dispatch.h"
#include "platform/Variant.h"

namespace fakewidget {

using platform::DispId;
using platform::FuncDesc;
using platform::HResult;
using platform::InvokeKind;
using platform::ParamDesc;
using platform::TypeDesc;
using platform::TypeKind;
using platform::Variant;
using platform::VarType;

// Class ID of the Widget coclass in BuildTypeLib; CreateFake hands it out for Test.Widget, and for
// Test.Nameless it flips the lowest bit of data1, which gives an ID the library has no class for.
const platform::Guid kClsid{0x5A1D0C01, 0x7E57, 0x4A11,
                            {0x9C, 0x20, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};

namespace {

// Dispatch IDs of the IWidget members, numbered 1 to 8 in order; Text and Count each use one ID
// for both get and put, and the dispatch table tells the two apart by InvokeKind.
enum : DispId {
  kText = 1,
  kCount,
  kRatio,
  kResizeCount,
  kAdd,
  kFire,
  kFireLater,
  kFireUndeclared,
};
// Event IDs in WidgetEvents; FireUndeclared raises 99, which is neither of these, to test how a
// host handles an event its class does not declare.
enum : DispId { kEvError = 1, kEvDone = 2 };

// Number of widgets constructed and not yet destroyed: the constructor increments it and the
// destructor decrements it last. RunCases expects it back at 0 after every script.
std::atomic<int> g_live{0};

FuncDesc Get(const char* name, DispId id, VarType t) {
  return {name, id, InvokeKind::PropertyGet, {}, t};
}
// A property put takes a single "value" parameter and returns Empty, so Get and Put for one name
// only differ in InvokeKind.
FuncDesc Put(const char* name, DispId id, VarType t) {
  return {name, id, InvokeKind::PropertyPut, {{"value", t, false, false}}, VarType::Empty};
}
// The default Empty result marks a method with no return value; the interpreter tests expect
// nothing printed for such calls, as with FireLater.
FuncDesc Method(const char* name, DispId id, std::vector<ParamDesc> params,
                VarType result = VarType::Empty) {
  return {name, id, InvokeKind::Method, std::move(params), result};
}

// Built once, through the function-local static in TypeLib, as the interface, its event interface
// and the coclass that ties them together by name.
platform::TypeLibDesc BuildTypeLib() {
  platform::TypeLibDesc lib;
  lib.name = "WidgetLib";
  lib.guid = {0x5A1D0C00, 0x7E57, 0x4A11, {0x9C, 0x20, 0, 0, 0, 0, 0, 1}};
  lib.majorVersion = 1;
  lib.flags = platform::TypeFlagControl;

  TypeDesc iface;
  iface.kind = TypeKind::Interface;
  iface.name = "IWidget";
  iface.guid = {0x5A1D0C02, 0x7E57, 0x4A11, {0x9C, 0x20, 0, 0, 0, 0, 0, 2}};
  iface.flags = platform::TypeFlagDispatchOnly;
  iface.funcs = {
      Get("Text", kText, VarType::String),
      Put("Text", kText, VarType::String),
      Get("Count", kCount, VarType::Long),
      Put("Count", kCount, VarType::Long),
      Get("Ratio", kRatio, VarType::Single),
      Get("ResizeCount", kResizeCount, VarType::Long),
      Method("Add", kAdd, {{"A", VarType::Long, false, false}, {"B", VarType::Long, false, true}},
             VarType::Long),
      Method("Fire", kFire,
             {{"Number", VarType::Integer, false, false},
              {"Description", VarType::String, false, false}}),
      Method("FireLater", kFireLater, {{"Milliseconds", VarType::Long, false, false}}),
      Method("FireUndeclared", kFireUndeclared, {}),
  };

  TypeDesc events;
  events.kind = TypeKind::Interface;
  events.name = "WidgetEvents";
  events.guid = {0x5A1D0C03, 0x7E57, 0x4A11, {0x9C, 0x20, 0, 0, 0, 0, 0, 3}};
  events.flags = platform::TypeFlagDispatchOnly;
  // Every event parameter sets the third flag, in line with RaiseError and the FireLater callback,
  // which pass each argument as a reference to a local variable.
  events.funcs = {
      Method("Error", kEvError,
             {{"Number", VarType::Integer, true, false},
              {"Description", VarType::String, true, false},
              {"CancelDisplay", VarType::Boolean, true, false}}),
      Method("Done", kEvDone, {{"Count", VarType::Long, true, false}}),
  };

  // The tests' instance names (Widget1, Widget2, Widget_Error events) start with this coclass
  // name, and the defaultSource name is where the host finds the Error and Done events.
  TypeDesc coclass;
  coclass.kind = TypeKind::CoClass;
  coclass.name = "Widget";
  coclass.guid = kClsid;
  coclass.flags = platform::TypeFlagControl;
  coclass.defaultInterface = "IWidget";
  coclass.defaultSource = "WidgetEvents";

  lib.types = {iface, events, coclass};
  return lib;
}

// Reference-counted control whose dispatch calls all go through table_; the constructor binds one
// handler per member of IWidget, and the handlers read and write the fields below.
class Widget final : public platform::IControl {
 public:
  // FindType always finds IWidget here, because BuildTypeLib adds it. The handlers bound below
  // capture this, and they are stored in table_, a member, so none of them is called after the
  // widget is gone.
  Widget() : table_(*TypeLib().FindType("IWidget")) {
    ++g_live;
    Bind(kText, InvokeKind::PropertyGet, [this](auto, Variant& r) {
      r = Variant::String(text_);
      return platform::S_OK;
    });
    // The new text is stored before the site is told, so a host that reads Text in
    // OnPropertyChanged sees the new value; with no site the change is silent.
    Bind(kText, InvokeKind::PropertyPut, [this](auto args, Variant&) {
      text_ = args[0].AsString();
      if (site_) site_->OnPropertyChanged("Text");
      return platform::S_OK;
    });
    Bind(kCount, InvokeKind::PropertyGet, [this](auto, Variant& r) {
      r = Variant::Long(count_);
      return platform::S_OK;
    });
    Bind(kCount, InvokeKind::PropertyPut, [this](auto args, Variant&) {
      // A negative count is refused before anything changes, so count_ keeps its value and no
      // change is reported; the "set Count -1" test expects E_INVALIDARG.
      if (args[0].AsLong() < 0) return platform::E_INVALIDARG;
      count_ = args[0].AsLong();
      if (site_) site_->OnPropertyChanged("Count");
      return platform::S_OK;
    });
    Bind(kRatio, InvokeKind::PropertyGet, [this](auto, Variant& r) {
      // Computed in float on every read, never stored: with Count 7 it is 7 / 3, which the tests
      // print as 2.3333333.
      r = Variant::Single(static_cast<float>(count_) / 3.0f);
      return platform::S_OK;
    });
    Bind(kResizeCount, InvokeKind::PropertyGet, [this](auto, Variant& r) {
      r = Variant::Long(resizes_);
      return platform::S_OK;
    });
    Bind(kAdd, InvokeKind::Method, [](auto args, Variant& r) {
      // B is the only parameter with its last flag set; when the caller omits it, it arrives as
      // Missing and counts as 0, so "call add 2" gives 2 + 0 = 2.
      const std::int32_t b = args[1].Type() == VarType::Missing ? 0 : args[1].AsLong();
      r = Variant::Long(args[0].AsLong() + b);
      return platform::S_OK;
    });
    Bind(kFire, InvokeKind::Method, [this](auto args, Variant&) {
      // The Error event is raised during the call, before Invoke returns, so the host sees it
      // before the call completes.
      RaiseError(args[0].AsInteger(), args[1].AsString());
      return platform::S_OK;
    });
    Bind(kFireLater, InvokeKind::Method, [this](auto args, Variant&) {
      // The timer's context object is timers_, so destroying the widget destroys timers_ and Qt
      // drops the pending callback; "a destroyed control's timers do not fire" depends on this. A
      // delay of 0 fires on the next pass of the event loop.
      QTimer::singleShot(args[0].AsLong(), &timers_, [this] {
        // The event gets a reference to this local copy, not to count_, so a handler that writes
        // through the reference cannot change the widget's Count.
        std::int32_t count = count_;
        Variant arg = Variant::RefLong(&count);
        if (site_) site_->RaiseEvent(kEvDone, std::span(&arg, 1));
      });
      return platform::S_OK;
    });
    Bind(kFireUndeclared, InvokeKind::Method, [this](auto, Variant&) {
      // Raised with no arguments and an ID that WidgetEvents lacks; the interpreter reports it as
      // an error.
      if (site_) site_->RaiseEvent(99, {});
      return platform::S_OK;
    });
  }

  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    // The widget deletes itself when the count reaches 0; the destructor is private, so Release is
    // the only way to destroy one.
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

  // A raw pointer that the widget neither adds a reference to nor releases; while it is null,
  // property changes, events and size requests are skipped.
  void SetSite(platform::ISite* site) override { site_ = site; }
  // Resets Text and Count, but not resizes_, which counts Resize calls for the whole life of the
  // widget.
  void InitNew() override {
    text_.clear();
    count_ = 0;
  }
  // Each property is read with its default and then converted to the property's type; it is
  // assigned only if both steps succeed, so a failed read or conversion keeps the current value. v
  // and s are reused for the second property.
  void Load(platform::IPropertyBag& bag) override {
    Variant v;
    Variant s;
    if (!platform::Failed(bag.Read("Text", v, Variant::String(""))) &&
        !platform::Failed(platform::ChangeType(v, VarType::String, s)))
      text_ = s.AsString();
    if (!platform::Failed(bag.Read("Count", v, Variant::Long(0))) &&
        !platform::Failed(platform::ChangeType(v, VarType::Long, s)))
      count_ = s.AsLong();
  }
  // Each property is written along with its default, which the tests see as "saved Count = 4
  // default 0"; the write results are ignored.
  void Save(platform::IPropertyBag& bag) override {
    (void)bag.Write("Text", Variant::String(text_), Variant::String(""));
    (void)bag.Write("Count", Variant::Long(count_), Variant::Long(0));
  }
  // Keeps a fixed size of 500 x 600 twips, whatever the host asks for.
  void Resize() override {
    // Counted before the site check, so calls with no site still add to ResizeCount. From creation
    // to the first "get ResizeCount" the test sees 3.
    ++resizes_;
    if (!site_) return;
    site_->SetWidth(500);
    site_->SetHeight(600);
  }

 private:
  // The Error event fires while site_ is still set, which is why every transcript shows
  // Widget_Error(1, "closed", False) just before "destroyed".
  ~Widget() override {
    RaiseError(1, "closed");
    --g_live;
  }

  // Any failure to register a handler aborts the process, so no widget is ever built with a member
  // that has no handler.
  void Bind(DispId id, InvokeKind kind, platform::DispatchTable::Handler h) {
    if (platform::Failed(table_.On(id, kind, std::move(h)))) std::abort();
  }

  // number and description are taken by value so the references in args point at locals that live
  // through RaiseEvent; cancel starts as VARIANT_FALSE, and whatever a handler writes back to it
  // is ignored.
  void RaiseError(std::int16_t number, std::string description) {
    if (!site_) return;
    std::int16_t cancel = platform::VARIANT_FALSE;
    Variant args[] = {Variant::RefInteger(&number), Variant::RefString(&description),
                      Variant::RefBoolean(&cancel)};
    site_->RaiseEvent(kEvError, args);
  }

  // Starts at 1, the single reference that Create returns and that CreateFake adopts.
  std::atomic<std::uint32_t> refs_{1};
  platform::DispatchTable table_;
  platform::ISite* site_ = nullptr;
  std::string text_;
  std::int32_t count_ = 0;
  std::int32_t resizes_ = 0;
  QObject timers_;  // owns pending timer callbacks; they die with the widget
};

}  // namespace

// A function-local static, so the library is built once, on the first call, and C++ guarantees
// that initialization runs only once; each Widget constructor calls this.
const platform::TypeLibDesc& TypeLib() {
  static const platform::TypeLibDesc lib = BuildTypeLib();
  return lib;
}

// Returns a widget holding one reference and no site; the caller owns that reference.
platform::IControl* Create() { return new Widget; }

int LiveCount() { return g_live.load(); }

}  // namespace fakewidget
