# SPDX-License-Identifier: MIT
# Cross-building for 64-bit Windows with Debian's mingw-w64. The -posix compilers give
# <thread> and <mutex>; libgcc, libstdc++ and winpthread are linked in statically, so what is
# built needs no DLL beyond Windows' own.
set(MIRVO_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
