# SPDX-License-Identifier: MIT
# Runs the programs of a Windows cross build under Wine, for ctest. Include it from the top
# level before any target is made: it sets CMAKE_CROSSCOMPILING_EMULATOR, which targets take
# when they are created.
#
# Every program runs through BUILD/wine/run.sh, in a private prefix BUILD/wineprefix with
# WINEDEBUG=-all. The fixture tests windows.wine_start and windows.wine_stop (FIXTURES_SETUP
# and FIXTURES_CLEANUP "Wine") initialise the prefix once with `wineboot -i`, start its
# wineserver persistent and end it again with `wineserver -k`.
#
# MIRVO_WINE_CAN_RUN tells whether this machine runs this build's programs: Debian's wine64
# alone runs 64-bit programs only, so a 32-bit build is built but not run.
# mirvo_wine_tests(TEST...) gives tests the label "windows", the fixture, and a time-out
# (MIRVO_WINE_TIMEOUT seconds) unless they have one; MIRVO_WINE_TEST_PROPERTIES holds the same
# for gtest_discover_tests(... PROPERTIES ${MIRVO_WINE_TEST_PROPERTIES}).
if(NOT WIN32 OR NOT CMAKE_CROSSCOMPILING)
  set(MIRVO_WINE_CAN_RUN OFF)
  return()
endif()

# Each test takes seconds; the margin is for a machine busy with other builds.
set(MIRVO_WINE_TIMEOUT 120 CACHE STRING "Seconds each test under Wine may take")
find_program(MIRVO_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine
  NO_CMAKE_FIND_ROOT_PATH)
find_program(MIRVO_WINESERVER NAMES wineserver PATHS /usr/lib/wine /usr/lib64/wine
  NO_CMAKE_FIND_ROOT_PATH)
set(MIRVO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)

set(MIRVO_WINE_CAN_RUN OFF)
if(MIRVO_WINE AND MIRVO_WINESERVER)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(MIRVO_WINE_CAN_RUN ON)
  elseif(EXISTS /usr/lib/wine/wine OR EXISTS /usr/lib/i386-linux-gnu/wine)
    # A 32-bit program needs wine32 (Debian's wine32:i386).
    set(MIRVO_WINE_CAN_RUN ON)
  endif()
endif()
if(NOT MIRVO_WINE_CAN_RUN)
  message(STATUS "Wine: cannot run this build's programs here; the Windows tests are left out")
  return()
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine_run.sh.in
  ${CMAKE_BINARY_DIR}/wine/run.sh @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR bash;${CMAKE_BINARY_DIR}/wine/run.sh)

set(MIRVO_WINE_TEST_PROPERTIES
  LABELS windows TIMEOUT ${MIRVO_WINE_TIMEOUT} FIXTURES_REQUIRED Wine)

function(mirvo_wine_tests)
  foreach(test IN LISTS ARGN)
    get_test_property(${test} TIMEOUT timeout)
    if(NOT timeout)
      set_tests_properties(${test} PROPERTIES TIMEOUT ${MIRVO_WINE_TIMEOUT})
    endif()
    get_test_property(${test} LABELS labels)
    if(NOT labels)
      set(labels "")
    endif()
    get_test_property(${test} FIXTURES_REQUIRED fixtures)
    if(NOT fixtures)
      set(fixtures "")
    endif()
    list(APPEND labels windows)
    list(APPEND fixtures Wine)
    set_tests_properties(${test} PROPERTIES LABELS "${labels}" FIXTURES_REQUIRED "${fixtures}")
  endforeach()
endfunction()

# The prefix, set up before and ended after the tests that need it.
function(mirvo_wine_fixture)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tests/windows/wine_prefix.sh)
  add_test(NAME windows.wine_start
    COMMAND bash ${script} start ${MIRVO_WINEPREFIX} ${MIRVO_WINE} ${MIRVO_WINESERVER})
  add_test(NAME windows.wine_stop
    COMMAND bash ${script} stop ${MIRVO_WINEPREFIX} ${MIRVO_WINE} ${MIRVO_WINESERVER})
  # The first start of a prefix runs wineboot -i, which takes a while.
  set_tests_properties(windows.wine_start PROPERTIES
    FIXTURES_SETUP Wine LABELS windows TIMEOUT 300)
  set_tests_properties(windows.wine_stop PROPERTIES
    FIXTURES_CLEANUP Wine LABELS windows TIMEOUT 60)
endfunction()
