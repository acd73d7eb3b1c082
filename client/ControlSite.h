// SPDX-License-Identifier: MIT
// The place of one control on a window: creates the control from its saved record through
// the component framework, gives it its site, calls its members by dispatch identifier,
// passes its events on by name, and shows the control's picture at the control's place.
#pragma once

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/ControlRecord.h"
#include "platform/Com.h"
#include "platform/TypeLib.h"
#include "platform/Variant.h"

namespace skarvel {

class ControlSite final : public QWidget, private platform::ISite {
 public:
  // An event of the control: its name in the control's event interface, and its arguments.
  using EventHandler = std::function<void(std::string_view event, std::span<platform::Variant>)>;

  explicit ControlSite(QWidget* parent = nullptr);
  ~ControlSite() override;

  // Creates the control the record describes, restores it from the saved window (which holds
  // only its extent) and sizes it. On failure returns the reason and holds no control.
  [[nodiscard]] platform::HResult Create(const ControlRecord& record);
  // From now on, and during Create, events go to `handler`.
  void SetEventHandler(EventHandler handler) { handler_ = std::move(handler); }
  // Releases the control. Events its teardown raises are dropped.
  void Release();

  [[nodiscard]] bool HasControl() const { return control_.get() != nullptr; }
  // Property let and method call by name (the dispatch identifier is looked up once).
  platform::HResult Set(std::string_view name, platform::Variant value);
  platform::HResult Call(std::string_view name, std::vector<platform::Variant> args = {});
  // A constant the control's type library declares (a member of one of its enumerations),
  // by name; nullopt when it declares none of that name.
  [[nodiscard]] std::optional<std::int32_t> Constant(std::string_view name) const;

  // The control's size in twips, as it last set it.
  [[nodiscard]] float WidthTwips() const { return width_; }
  [[nodiscard]] float HeightTwips() const { return height_; }
  [[nodiscard]] const QImage& Picture() const { return picture_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  [[nodiscard]] platform::HResult Id(std::string_view name, platform::DispId& id);
  void Fit();

  // ISite
  void OnPropertyChanged(std::string_view) override {}
  void SetWidth(float twips) override;
  void SetHeight(float twips) override;
  void RaiseEvent(platform::DispId id, std::span<platform::Variant> args) override;
  void SetHelpFile(std::string_view path) override { helpFile_ = path; }

  platform::Ref<platform::IControl> control_;
  platform::TypeLibDesc lib_;
  const platform::TypeDesc* events_ = nullptr;
  std::map<std::string, platform::DispId, std::less<>> ids_;
  EventHandler handler_;
  bool delivering_ = true;
  float width_ = 0;
  float height_ = 0;
  std::string helpFile_;
  QImage picture_;
};

}  // namespace skarvel
