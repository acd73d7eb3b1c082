# SPDX-License-Identifier: MIT
# The COM server's tests under Wine: a small test control served by the same COM objects and
# DLL entry points as mirvo.dll, and a host that registers, creates, calls, binds events,
# saves, restores and unregisters it. Included by the Windows build (tests/windows).
set(com_src ${MIRVO_COM_SOURCE_DIR})

# platform/'s plain C++ core, for the test control and the tests: in the whole Windows build
# its platform library (a static library: a program takes only the objects it uses), so that
# nothing is compiled twice; on its own, from the sources.
if(TARGET mirvo_platform_win)
  set(com_fixture_platform mirvo_platform_win)
else()
  add_library(com_fixture_platform STATIC
    ${com_src}/platform/Com.cpp ${com_src}/platform/Dispatch.cpp ${com_src}/platform/TypeLib.cpp
    ${com_src}/platform/Variant.cpp ${com_src}/platform/PropertyBag.cpp ${com_src}/platform/Text.cpp)
  set(com_fixture_platform com_fixture_platform)
endif()

mirvo_com_server(com_fixture_server
  OUTPUT_NAME comfixture
  CONTROL_LIBRARIES ${com_fixture_platform}
  CLASS_SOURCES ${com_src}/tests/windows/com_fixture_control.cpp
                ${com_src}/tests/windows/com_fixture_typelib.cpp
  TYPELIB_HEADER ${com_src}/tests/windows/com_fixture_control.h
  TYPELIB_FUNCTION com_fixture::TypeLib
  TYPELIB_SOURCES ${com_src}/tests/windows/com_fixture_typelib.cpp)

foreach(name com_host com_variant com_mirvo)
  add_executable(${name} ${com_src}/tests/windows/${name}.cpp)
  target_include_directories(${name} PRIVATE ${com_src})
  target_link_libraries(${name} PRIVATE mirvo_com_variant ${com_fixture_platform} oleaut32 ole32 uuid)
  target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++ -municode)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endforeach()
add_dependencies(com_host com_fixture_server)
# The toolbox bitmap mirvo.dll must embed, from its one source.
target_sources(com_mirvo PRIVATE ${com_src}/control/ToolboxBitmap.cpp)
target_link_libraries(com_mirvo PRIVATE user32 gdi32)
if(TARGET mirvo_com)
  add_dependencies(com_mirvo mirvo_com)
endif()

# Under Wine (cmake/Wine.cmake's fixture and labels). Only one registry: the tests that
# register run one at a time, and never while the control is registered for the others.
if(MIRVO_WINE_CAN_RUN)
  set(com_runs "com_host:com_host:" "com_host_regsvr32:com_host:regsvr32" "com_variant:com_variant:")
  if(TARGET mirvo_com)
    list(APPEND com_runs "com_mirvo:com_mirvo:")
  endif()
  foreach(run ${com_runs})
    string(REPLACE ":" ";" run ${run})
    list(GET run 0 test)
    list(GET run 1 program)
    list(GET run 2 argument)
    add_test(NAME windows.${test} COMMAND ${program} ${argument})
    set_tests_properties(windows.${test} PROPERTIES RESOURCE_LOCK wine_registry TIMEOUT 180)
    mirvo_wine_tests(windows.${test})
  endforeach()
endif()
