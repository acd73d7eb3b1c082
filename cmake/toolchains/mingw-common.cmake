# SPDX-License-Identifier: MIT
# What both mingw-w64 toolchain files share; MIRVO_MINGW_TRIPLET names the target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10)
if(MIRVO_MINGW_TRIPLET STREQUAL "i686-w64-mingw32")
  set(CMAKE_SYSTEM_PROCESSOR x86)
else()
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
endif()

set(CMAKE_C_COMPILER ${MIRVO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MIRVO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MIRVO_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MIRVO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The whole runtime linked in: -static-libgcc and -static-libstdc++ alone would still leave
# libwinpthread-1.dll to ship; -static takes winpthread's archive too (Windows' own DLLs are
# still reached through their import libraries).
set(MIRVO_MINGW_STATIC_RUNTIME "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${MIRVO_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${MIRVO_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${MIRVO_MINGW_STATIC_RUNTIME}")
