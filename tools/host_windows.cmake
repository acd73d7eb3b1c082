# SPDX-License-Identifier: MIT
# The Windows tools, cross-built with mingw-w64: automate.exe (the same interpreter as on Linux,
# on a Win32 message loop, creating controls through COM) and mirvo-script.exe (a host for
# VBScript that binds a control's events). Both are linked statically, so they need no DLL
# beside the system's.

get_filename_component(MIRVO_HOST_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

add_executable(automate
  automate/main.cpp
  automate/Interpreter.cpp
  automate/Literal.cpp
  automate/WinEventLoop.cpp
  automate/ComControl.cpp)
# The interpreter's values, type descriptions and property bag: the portable part of platform/,
# from the build's platform library (a static library: automate.exe takes only those objects).
# VARIANT conversion: the COM server's own (platform/win32/com), over those values.
target_link_libraries(automate PRIVATE mirvo_com_variant mirvo_platform_win ole32 oleaut32 uuid user32 advapi32)
target_compile_definitions(automate PRIVATE MIRVO_VERSION="${PROJECT_VERSION}")

add_executable(mirvo-script
  scripthost/main.cpp
  scripthost/ScriptHost.cpp
  automate/WinEventLoop.cpp)
target_link_libraries(mirvo-script PRIVATE ole32 oleaut32 uuid user32 advapi32)
target_compile_definitions(mirvo-script PRIVATE MIRVO_VERSION="${PROJECT_VERSION}")

target_link_options(mirvo-script PRIVATE -municode)  # wmain: arguments in UTF-16

foreach(tool automate mirvo-script)
  target_compile_definitions(${tool} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  # A console program with no DLL of the compiler's beside it.
  target_link_options(${tool} PRIVATE -static -static-libgcc -static-libstdc++)
  set_target_properties(${tool} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endforeach()

# The package's C++ example, built so that it keeps compiling.
add_executable(mirvo-host-example ${MIRVO_HOST_ROOT}/examples/windows/host.cpp)
target_link_libraries(mirvo-host-example PRIVATE ole32 oleaut32 uuid user32)
target_compile_definitions(mirvo-host-example PRIVATE UNICODE _UNICODE)
target_link_options(mirvo-host-example PRIVATE -municode -static -static-libgcc -static-libstdc++)
set_target_properties(mirvo-host-example PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
