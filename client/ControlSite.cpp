// SPDX-License-Identifier: MIT
#include "client/ControlSite.h"

#include <QPainter>

#include <cmath>

#include "platform/Loader.h"
#include "platform/Picture.h"
#include "platform/PropertyBag.h"

namespace skarvel {

using platform::HResult;
using platform::Variant;

namespace {
// Twips per pixel at 1440 twips per inch and 96 pixels per inch.
constexpr float kTwipsPerPixel = 15;
}  // namespace

ControlSite::ControlSite(QWidget* parent) : QWidget(parent) {}

ControlSite::~ControlSite() { Release(); }

// Every failure returns before the site is wired to the control; a failure up to the instance
// check (E_POINTER) leaves control_ empty. The factory, type library and event interface are all
// obtained before an instance is made. Only then are the site, properties and size applied.
HResult ControlSite::Create(const ControlRecord& record) {
  // The registry must still map the saved programmatic identifier to the saved class.
  platform::Guid clsid;
  if (const HResult hr = platform::CLSIDFromProgID(record.progId, clsid); platform::Failed(hr)) {
    return hr;
  }
  // A ProgID that resolves to a different class is treated as not registered.
  if (clsid != record.clsid) return platform::REGDB_E_CLASSNOTREG;
  platform::IClassFactory* rawFactory = nullptr;
  if (const HResult hr = platform::GetClassObject(clsid, rawFactory); platform::Failed(hr)) {
    return hr;
  }
  const auto factory = platform::Ref<platform::IClassFactory>::Adopt(rawFactory);
  if (const HResult hr = platform::LoadTypeLibOfClass(clsid, lib_); platform::Failed(hr)) {
    return hr;
  }
  const platform::TypeDesc* cls = lib_.FindType(clsid);
  // The class's default source interface names the events. Without it RaiseEvent could name none,
  // so creation stops before any instance exists.
  events_ = cls ? lib_.FindType(cls->defaultSource) : nullptr;
  if (!events_) return platform::E_NOINTERFACE;
  platform::IControl* raw = nullptr;
  if (const HResult hr = factory->CreateInstance(raw); platform::Failed(hr)) return hr;
  if (!raw) return platform::E_POINTER;
  control_ = platform::Ref<platform::IControl>::Adopt(raw);

  platform::Picture picture;
  if (platform::Succeeded(platform::LoadControlPicture(clsid, picture))) {
    // The pixels are already 0xAARRGGBB words, row after row: the image copies them as they are.
    picture_ = QImage(reinterpret_cast<const uchar*>(picture.pixels.data()), picture.width,
                      picture.height, picture.width * 4, QImage::Format_ARGB32)
                   .copy();
  }

  // Set before SetSite so that events raised during SetSite, Load or Resize already reach the
  // handler.
  delivering_ = true;
  control_->SetSite(this);
  // The saved window keeps nothing of the control but its extent, so the bag is empty.
  platform::MemoryPropertyBag bag;
  control_->Load(bag);
  // An extent of 2540 HIMETRIC becomes 1440 twips, which Fit turns into 96 pixels.
  width_ = static_cast<float>(HimetricToTwips(record.extentX));
  height_ = static_cast<float>(HimetricToTwips(record.extentY));
  Fit();
  control_->Resize();
  return platform::S_OK;
}

void ControlSite::Release() {
  delivering_ = false;
  // Moved out first, so control_ is already empty and delivering_ false while the teardown runs.
  // Events it raises are dropped.
  platform::Ref<platform::IControl> doomed = std::move(control_);
  doomed.reset();  // the control's teardown runs here and may still call its site
}

HResult ControlSite::Id(std::string_view name, platform::DispId& id) {
  // Lookups that succeed are cached by name; failed lookups are asked again each time.
  if (const auto it = ids_.find(name); it != ids_.end()) {
    id = it->second;
    return platform::S_OK;
  }
  if (!control_) return platform::E_POINTER;
  if (const HResult hr = control_->GetIDsOfNames(name, id); platform::Failed(hr)) return hr;
  ids_.emplace(std::string(name), id);
  return platform::S_OK;
}

HResult ControlSite::Set(std::string_view name, Variant value) {
  platform::DispId id = 0;
  if (const HResult hr = Id(name, id); platform::Failed(hr)) return hr;
  // A second reference keeps the control alive through Invoke, even if a handler releases the site
  // meanwhile.
  const platform::Ref<platform::IControl> keep = control_;
  return keep->Invoke(id, platform::InvokeKind::PropertyPut, std::span(&value, 1), nullptr);
}

HResult ControlSite::Call(std::string_view name, std::vector<Variant> args) {
  platform::DispId id = 0;
  if (const HResult hr = Id(name, id); platform::Failed(hr)) return hr;
  const platform::Ref<platform::IControl> keep = control_;
  Variant ignored;
  // The method's return value is discarded; only the HRESULT is passed on.
  return keep->Invoke(id, platform::InvokeKind::Method, args, &ignored);
}

std::optional<std::int32_t> ControlSite::Constant(std::string_view name) const {
  // Linear search over every enum of the type library. When a name occurs in several enums, the
  // first one found wins.
  for (const platform::TypeDesc& type : lib_.types) {
    if (type.kind != platform::TypeKind::Enum) continue;
    for (const platform::EnumMember& member : type.members) {
      if (member.name == name) return member.value;
    }
  }
  return std::nullopt;
}

void ControlSite::Fit() {
  // Twips are divided by 15 and rounded. 1440 twips become 96 pixels and 1447 twips become 96.47,
  // so 96.
  setFixedSize(static_cast<int>(std::lround(width_ / kTwipsPerPixel)),
               static_cast<int>(std::lround(height_ / kTwipsPerPixel)));
}

void ControlSite::SetWidth(float twips) {
  // An unchanged value returns early, so the control is not asked to Resize again.
  if (twips == width_) return;
  width_ = twips;
  Fit();
  if (control_) control_->Resize();
}

void ControlSite::SetHeight(float twips) {
  if (twips == height_) return;
  height_ = twips;
  Fit();
  if (control_) control_->Resize();
}

void ControlSite::RaiseEvent(platform::DispId id, std::span<Variant> args) {
  // Events are dropped before Create, after Release, with no handler, or when the id is no method
  // of the event interface.
  if (!delivering_ || !handler_ || !events_) return;
  const platform::FuncDesc* f = events_->FindFunc(id, platform::InvokeKind::Method);
  if (f) handler_(f->name, args);
}

void ControlSite::paintEvent(QPaintEvent*) {
  // Without a picture from the class nothing is drawn.
  if (picture_.isNull()) return;
  QPainter painter(this);
  painter.drawImage(0, 0, picture_);
}

}  // namespace skarvel
