// SPDX-License-Identifier: MIT
// Writing a whole buffer to a POSIX descriptor: write(2) may take less than it is given, or
// be interrupted by a signal before it takes anything.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace platform {

// False, with errno set, when the descriptor refuses the bytes (a full disk, say).
inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace platform
