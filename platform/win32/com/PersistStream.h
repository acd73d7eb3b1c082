// SPDX-License-Identifier: MIT
// The stream form of a control's saved settings (IPersistStreamInit): the names and values the
// control saves through its property bag, so a stream and a property bag hold the same.
//
//   "MIRVOST1"  8 bytes
//   length      uint32, little-endian: bytes of the entries that follow
//   entries     each: name (uint16 length + UTF-8), type (uint8: 1 Integer, 2 Long, 3 Single,
//               4 Boolean, 5 String), value (int16 / int32 / IEEE float bits / uint8 0 or 1 /
//               uint32 length + UTF-8), integers little-endian
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Com.h"
#include "platform/PropertyBag.h"
#include "platform/Variant.h"

#include <windows.h>
#include <objidl.h>

namespace platform::win32::com {

using SavedSetting = std::pair<std::string, platform::Variant>;

// Takes what a control saves: each value that differs from its default, with its name as
// the control spells it. Reads give the defaults.
class RecordingBag final : public platform::IPropertyBag {
 public:
  platform::HResult Read(std::string_view name, platform::Variant& value,
                         const platform::Variant& defaultValue) override;
  platform::HResult Write(std::string_view name, const platform::Variant& value,
                          const platform::Variant& defaultValue) override;
  [[nodiscard]] const std::vector<SavedSetting>& Saved() const { return saved_; }

 private:
  std::vector<SavedSetting> saved_;
};

// The whole stream form of `settings` (header included).
[[nodiscard]] std::string EncodeSettings(const std::vector<SavedSetting>& settings);
// The entries part (after the header) back into settings; false for anything EncodeSettings
// would not write.
[[nodiscard]] bool DecodeSettings(std::string_view entries, std::vector<SavedSetting>& out);

[[nodiscard]] HRESULT WriteSettings(IStream& stream, const std::vector<SavedSetting>& settings);
[[nodiscard]] std::uint64_t SettingsSize(const std::vector<SavedSetting>& settings);
// Reads one saved form from the stream's current position into `bag`. E_FAIL for a stream
// that does not hold one (wrong header, damaged entries, over 16 MB).
[[nodiscard]] HRESULT ReadSettings(IStream& stream, platform::MemoryPropertyBag& bag);

}  // namespace platform::win32::com
