// SPDX-License-Identifier: MIT
// Identifiers of the loader tests' component library, shared by the library and the tests.
#pragma once

#include "platform/Com.h"

namespace fixture {
inline constexpr const char* kLibId = "{5B1C0D2E-0001-4A7B-9C3D-112233445566}";
inline constexpr const char* kIid = "{5B1C0D2E-0002-4A7B-9C3D-112233445566}";
inline constexpr const char* kClsid = "{5B1C0D2E-0003-4A7B-9C3D-112233445566}";
inline constexpr const char* kProgId = "Fixture.Counter";
inline constexpr platform::DispId kAddId = 1;
inline constexpr platform::DispId kTotalId = 2;
}  // namespace fixture
