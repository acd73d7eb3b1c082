// SPDX-License-Identifier: MIT
// A small in-process control for exercising hosts: properties, methods, events (now and
// from a timer), saving, a fixed size, and an Error event raised from its destructor.
#pragma once

#include "platform/Com.h"
#include "platform/TypeLib.h"

namespace fakewidget {

inline constexpr const char* kProgId = "Test.Widget";
extern const platform::Guid kClsid;

// The library describing the coclass "Widget", its interface IWidget and events WidgetEvents.
[[nodiscard]] const platform::TypeLibDesc& TypeLib();

// A new widget with one reference.
[[nodiscard]] platform::IControl* Create();

// Widgets alive in this process.
[[nodiscard]] int LiveCount();

}  // namespace fakewidget
