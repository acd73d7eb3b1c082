// SPDX-License-Identifier: MIT
// The library's resources: (type, number) -> bytes, read by hosts and by registration.
#pragma once

#include <optional>
#include <string_view>

namespace mirvo {

inline constexpr int ToolboxBitmapId = 30000;

// The bytes of a resource, alive as long as the library; nullopt when there is none.
[[nodiscard]] std::optional<std::string_view> FindResource(std::string_view type, int number);

}  // namespace mirvo
