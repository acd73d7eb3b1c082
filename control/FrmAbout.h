// SPDX-License-Identifier: MIT
// The About window: a fixed caption and one label, closed by the user.
#pragma once

#include <memory>

#include "control/ModMirvo.h"

namespace mirvo {

// Makes a fresh About window; installed as the library's About window maker.
[[nodiscard]] std::unique_ptr<IModalWindow> CreateFrmAbout();

}  // namespace mirvo
