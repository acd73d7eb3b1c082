// SPDX-License-Identifier: MIT
// Controls created through real COM for automate on Windows: the class is found by its
// programmatic identifier in the registry, created in the calling thread's single-threaded
// apartment and presented to the interpreter as the platform's IControl. Its events arrive
// through its connection point, its property-change notices through IPropertyNotifySink.
#pragma once

#include <string>
#include <string_view>

#include "tools/automate/Interpreter.h"

namespace automate {

// The ControlFactory of automate.exe. The thread must have entered a single-threaded
// apartment (CoInitializeEx with COINIT_APARTMENTTHREADED).
[[nodiscard]] platform::HResult CreateComControl(std::string_view progId, CreatedControl& out);

// Where a failed creation looked, for its error line.
[[nodiscard]] std::string DescribeComRegistry();

}  // namespace automate
