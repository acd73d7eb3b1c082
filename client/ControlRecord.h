// SPDX-License-Identifier: MIT
// The record a saved window keeps of a control placed on it: which class to create and the
// size it was given. Read from the window's Qt Designer description.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Com.h"

namespace skarvel {

struct ControlRecord {
  std::string progId;    // programmatic identifier, e.g. "Mirvo.Pop3Mail"
  platform::Guid clsid;  // the class identifier saved with it
  int extentX = 0;       // saved size in HIMETRIC units (0.01 mm)
  int extentY = 0;
};

// The record of the widget named `name` in the bytes of a .ui file: its string properties
// "progId" and "classId" and its number properties "extentX" and "extentY" (1 to 1000000).
// Nullopt when the bytes are not well-formed XML, when the widget is missing or appears twice,
// or when any of the four is missing, repeated or malformed.
[[nodiscard]] std::optional<ControlRecord> ReadControlRecord(std::string_view uiBytes,
                                                            std::string_view name);

// HIMETRIC units to twips (2540 HIMETRIC make 1440 twips), rounded to the nearest twip.
[[nodiscard]] int HimetricToTwips(int himetric);

}  // namespace skarvel
