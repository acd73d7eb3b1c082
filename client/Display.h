// SPDX-License-Identifier: MIT
// Server text as the window shows it.
#pragma once

#include <QString>

#include <string_view>

namespace skarvel {

// Decodes bytes from the control for display: as UTF-8 when they are valid UTF-8, else as
// Latin-1 (every byte a character), so no byte is lost or replaced.
[[nodiscard]] QString DecodeForDisplay(std::string_view bytes);

}  // namespace skarvel
