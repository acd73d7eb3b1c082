// SPDX-License-Identifier: MIT
// The small control the COM server tests serve ("ComFixture.Probe"): a few properties of each
// automation type, a method, an event with by-reference arguments, a secret that is never
// saved, and a member that fails with a code of its own.
#pragma once

#include "platform/Com.h"
#include "platform/TypeLib.h"

namespace com_fixture {

inline constexpr platform::Guid kLibId{
    0x3f1c5a10, 0x7d2e, 0x4b8a, {0x9e, 0x01, 0x5a, 0x6b, 0x7c, 0x8d, 0x9e, 0x01}};
inline constexpr platform::Guid kIid{
    0x3f1c5a10, 0x7d2e, 0x4b8a, {0x9e, 0x01, 0x5a, 0x6b, 0x7c, 0x8d, 0x9e, 0x02}};
inline constexpr platform::Guid kClsid{
    0x3f1c5a10, 0x7d2e, 0x4b8a, {0x9e, 0x01, 0x5a, 0x6b, 0x7c, 0x8d, 0x9e, 0x03}};
inline constexpr platform::Guid kEventIid{
    0x3f1c5a10, 0x7d2e, 0x4b8a, {0x9e, 0x01, 0x5a, 0x6b, 0x7c, 0x8d, 0x9e, 0x04}};
inline constexpr platform::Guid kEnumId{
    0x3f1c5a10, 0x7d2e, 0x4b8a, {0x9e, 0x01, 0x5a, 0x6b, 0x7c, 0x8d, 0x9e, 0x05}};
inline constexpr const char* kProgId = "ComFixture.Probe";

namespace dispid {
inline constexpr platform::DispId Text = 0x68030001;
inline constexpr platform::DispId Count = 0x68030002;
inline constexpr platform::DispId Small = 0x68030003;
inline constexpr platform::DispId Flag = 0x68030004;
inline constexpr platform::DispId Secret = 0x68030005;
inline constexpr platform::DispId Add = 0x60030006;
inline constexpr platform::DispId Ping = 0x60030007;
inline constexpr platform::DispId LastText = 0x68030008;
inline constexpr platform::DispId LastCount = 0x68030009;
inline constexpr platform::DispId Fail = 0x6003000A;
}  // namespace dispid

inline constexpr platform::DispId kPinged = 1;
// What Fail returns: a failure no dispatch code describes.
inline constexpr platform::HResult kFailCode = static_cast<platform::HResult>(0x800A01C2u);
// Defaults of the saved properties.
inline constexpr std::int32_t kDefaultCount = 0;
inline constexpr std::int16_t kDefaultSmall = 7;

[[nodiscard]] const platform::TypeLibDesc& TypeLib();

}  // namespace com_fixture
