# SPDX-License-Identifier: MIT
# The Windows build (cmake/toolchains/mingw-*.cmake, presets windows-x64 and windows-x86):
#   mirvo_platform_win  the portable part of platform/ and its Win32 side (Winsock socket,
#                       timer, component factory, Schannel TLS)
#   mirvo_control_win   the control's logic from control/, on mirvo_platform_win
#   mirvo_com           mirvo.dll, the COM server (platform/win32/com)
# Decoding needs GMime, which has no Windows build in Debian: the control reports that it is
# not available instead.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
include_directories(${CMAKE_SOURCE_DIR})

# Programs built here run under Wine through one wrapper: the build's own prefix, no debug
# output. Targets made from here on take it as their CROSSCOMPILING_EMULATOR.
if(MIRVO_WINE)
  set(MIRVO_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()

add_subdirectory(platform)
add_subdirectory(control)
# mirvo.dll: the control as an in-process COM server, over the control library above.
set(MIRVO_COM_CONTROL_LIBRARY mirvo_control_win)
add_subdirectory(platform/win32/com)

if(MIRVO_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
