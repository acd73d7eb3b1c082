// SPDX-License-Identifier: MIT
#include "tests/windows/com_fixture_control.h"

#include <string>

#include "platform/Dispatch.h"
#include "platform/Variant.h"

#if defined(_WIN32)
#include "platform/win32/com/ServedClass.h"
#endif

namespace com_fixture {
namespace {

using platform::InvokeKind;
using platform::Variant;
using platform::VarType;

// Probe implements the served control. Its members go through a DispatchTable made from the
// "_Probe" description in TypeLib(), so member names, identifiers and parameter types come from
// the type library, and this class only supplies the handlers. The constructor dereferences
// FindType's result, so "_Probe" must exist in the library.
class Probe final : public platform::IControl {
 public:
  Probe() : table_(*TypeLib().FindType("_Probe")) {
    using Args = std::span<const Variant>;
    // put registers a PropertyPut handler that applies the first argument and then tells the site
    // a property changed, under the name "any". Load and Save set the fields directly, so only
    // puts made through dispatch raise that notice.
    auto put = [this](platform::DispId id, auto apply) {
      (void)table_.On(id, InvokeKind::PropertyPut, [this, apply](Args a, Variant&) {
        apply(a[0]);
        if (site_) site_->OnPropertyChanged("any");
        return platform::S_OK;
      });
    };
    // get registers a PropertyGet handler that stores what read returns in the result variant.
    auto get = [this](platform::DispId id, auto read) {
      (void)table_.On(id, InvokeKind::PropertyGet, [read](Args, Variant& r) {
        r = read();
        return platform::S_OK;
      });
    };
    put(dispid::Text, [this](const Variant& v) { text_ = v.AsString(); });
    get(dispid::Text, [this] { return Variant::String(text_); });
    put(dispid::Count, [this](const Variant& v) { count_ = v.AsLong(); });
    get(dispid::Count, [this] { return Variant::Long(count_); });
    put(dispid::Small, [this](const Variant& v) { small_ = v.AsInteger(); });
    get(dispid::Small, [this] { return Variant::Integer(small_); });
    put(dispid::Flag, [this](const Variant& v) { flag_ = v.AsBoolean(); });
    get(dispid::Flag, [this] { return Variant::Boolean(flag_); });
    put(dispid::Secret, [this](const Variant& v) { secret_ = v.AsString(); });
    get(dispid::Secret, [this] { return Variant::String(secret_); });
    get(dispid::LastText, [this] { return Variant::String(lastText_); });
    get(dispid::LastCount, [this] { return Variant::Integer(lastCount_); });
    (void)table_.On(dispid::Add, InvokeKind::Method, [this](Args a, Variant& r) {
      // Times is optional. When the caller leaves it out, the table passes a Missing variant and
      // the multiplier is 1. For example, with Count at 12, Add(3) gives 15, and Add(1, 2) then
      // gives 17.
      const std::int32_t times =
          a[1].Type() == VarType::Missing ? 1 : a[1].AsInteger();
      count_ += a[0].AsLong() * times;
      r = Variant::Long(count_);
      return platform::S_OK;
    });
    (void)table_.On(dispid::Ping, InvokeKind::Method, [this](Args a, Variant&) {
      // The sinks may change both arguments; what they leave is kept.
      std::string text = a[0].AsString();
      // The event's Count is an Integer passed by reference, so count_ is narrowed to 16 bits for
      // the sinks. For example, Count 4 goes out as 4.
      std::int16_t count = static_cast<std::int16_t>(count_);
      // Both ref variants point at the locals text and count, which live until after RaiseEvent
      // returns. For example, "hello" with sinks that append " one" and then " two" leaves "hello
      // one two", and Count goes 4 + 10 + 100 = 114.
      Variant args[] = {Variant::RefString(&text), Variant::RefInteger(&count)};
      // Without a site no event is raised, and LastText and LastCount simply echo the note and the
      // narrowed count.
      if (site_) site_->RaiseEvent(kPinged, args);
      lastText_ = text;
      lastCount_ = count;
      return platform::S_OK;
    });
    (void)table_.On(dispid::Fail, InvokeKind::Method,
                    [](Args, Variant&) { return kFailCode; });
  }

  std::uint32_t AddRef() override { return ++refs_; }
  // The decremented count is kept in a local because this may already be deleted when the method
  // returns.
  std::uint32_t Release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  platform::HResult GetIDsOfNames(std::string_view name, platform::DispId& id) override {
    return table_.GetIDsOfNames(name, id);
  }
  platform::HResult Invoke(platform::DispId id, InvokeKind kind, std::span<Variant> args,
                           Variant* result) override {
    return table_.Invoke(id, kind, args, result);
  }
  // The site is stored without taking a reference and may be null; every use checks it first.
  void SetSite(platform::ISite* site) override { site_ = site; }
  // The fields already hold the saved defaults from construction, so a new control needs nothing
  // here.
  void InitNew() override {}
  // Each property goes through Read, so a missing or unconvertible value falls back to its default
  // rather than failing the whole load. For example, a bag that holds Small as the text "9" gives
  // Integer 9. The secret is left as it is.
  void Load(platform::IPropertyBag& bag) override {
    text_ = Read(bag, "Text", Variant::String(""), VarType::String).AsString();
    count_ = Read(bag, "Count", Variant::Long(kDefaultCount), VarType::Long).AsLong();
    small_ = Read(bag, "Small", Variant::Integer(kDefaultSmall), VarType::Integer).AsInteger();
    flag_ = Read(bag, "Flag", Variant::Boolean(false), VarType::Boolean).AsBoolean();
  }
  // The secret is never saved.
  void Save(platform::IPropertyBag& bag) override {
    (void)bag.Write("Text", Variant::String(text_), Variant::String(""));
    (void)bag.Write("Count", Variant::Long(count_), Variant::Long(kDefaultCount));
    (void)bag.Write("Small", Variant::Integer(small_), Variant::Integer(kDefaultSmall));
    (void)bag.Write("Flag", Variant::Boolean(flag_), Variant::Boolean(false));
  }
  void Resize() override {}

 private:
  // Read passes def to the bag as its default, then converts the value to the declared type with
  // ChangeType. If either step fails, the result is def, so a property never takes a value of the
  // wrong type.
  static Variant Read(platform::IPropertyBag& bag, std::string_view name, const Variant& def,
                      VarType type) {
    Variant value;
    Variant converted;
    if (platform::Failed(bag.Read(name, value, def)) ||
        platform::Failed(platform::ChangeType(value, type, converted))) {
      return def;
    }
    return converted;
  }

  // The count starts at 1, which is the reference that the factory hands to its caller.
  std::uint32_t refs_ = 1;
  platform::ISite* site_ = nullptr;
  platform::DispatchTable table_;
  std::string text_;
  // The initial values equal kDefaultCount and kDefaultSmall, the same defaults that Save writes
  // beside each value.
  std::int32_t count_ = kDefaultCount;
  std::int16_t small_ = kDefaultSmall;
  bool flag_ = false;
  std::string secret_;
  std::string lastText_;
  std::int16_t lastCount_ = 0;
};

}  // namespace

}  // namespace com_fixture

#if defined(_WIN32)
namespace platform::win32::com {
// Served describes the control to the COM server: its type library, the coclass name, the ProgID
// and 101. The host test expects 101 after the DLL path in the registered ToolboxBitmap32 value.
// The description is built once, on the first call.
const ServedClass& Served() {
  static const ServedClass served{
      &com_fixture::TypeLib(), "Probe", com_fixture::kProgId, 101,
      [](platform::IControl*& control) -> platform::HResult {
        // The new Probe already holds its one reference, which passes to the caller. The factory
        // returns 0 to report success.
        control = new com_fixture::Probe();
        return 0;
      }};
  return served;
}
}  // namespace platform::win32::com
#endif
