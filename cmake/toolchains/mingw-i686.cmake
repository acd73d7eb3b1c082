# SPDX-License-Identifier: MIT
# Cross-building for 32-bit Windows with Debian's mingw-w64: 32-bit hosts load only a 32-bit
# control. As mingw-x86_64.cmake otherwise.
set(MIRVO_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
