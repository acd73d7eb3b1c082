# SPDX-License-Identifier: MIT
# The Windows build (cmake/toolchains/mingw-*.cmake, presets windows-x64 and windows-x86):
#   mirvo_platform_win  the portable part of platform/ and its Win32 side (Winsock socket,
#                       timer, component factory, Schannel TLS)
#   mirvo_control_win   the control's logic from control/, on mirvo_platform_win
#   mirvo_com           mirvo.dll, the COM server (platform/win32/com)
#   automate            automate.exe, the same interpreter on a Win32 message loop over COM
#   mirvo-script        mirvo-script.exe, a VBScript host that binds a control's events
# Decoding needs GMime, which has no Windows build in Debian: the control reports that it is
# not available instead.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
include_directories(${CMAKE_SOURCE_DIR})

# Programs built from here on run under Wine (their CROSSCOMPILING_EMULATOR), in the build's
# own prefix; it also says whether this machine can run them at all.
include(cmake/Wine.cmake)

add_subdirectory(platform)
add_subdirectory(control)
# mirvo.dll: the control as an in-process COM server, over the control library above.
set(MIRVO_COM_CONTROL_LIBRARY mirvo_control_win)
add_subdirectory(platform/win32/com)
# automate.exe and mirvo-script.exe (tools/host_windows.cmake).
add_subdirectory(tools)

if(MIRVO_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
