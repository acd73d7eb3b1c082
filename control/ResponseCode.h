// SPDX-License-Identifier: MIT
// RFC 2449 response codes: "-ERR [IN-USE] mailbox locked", "+OK [SYS/TEMP] ...".
#pragma once

#include <string>
#include <string_view>

namespace mirvo {

// The code in brackets right after a status line's "+OK" or "-ERR" and one blank, in upper
// case (codes ignore case), or "" when the line has none.
[[nodiscard]] std::string ResponseCodeOf(std::string_view statusLine);

}  // namespace mirvo
