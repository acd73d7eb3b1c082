# SPDX-License-Identifier: MIT
# Read by ctest in every test folder before the folder's tests (tests/CMakeLists.txt puts it
# there): each test added from then on gets the ctest label of its area, so `ctest -L AREA`
# runs one area alone. The area is the first word of the test's name (dovecot.session,
# dovecot_start: dovecot) when that names one, else the area of its folder
# (mirvo_test_folder_area). A test given LABELS of its own keeps them.
set(mirvo_test_areas unit loopback dovecot window install fuzz windows)
# Name prefixes that are parts of an area.
set(mirvo_test_area_of_tls loopback)
set(mirvo_test_area_of_tlspeer loopback)
set(mirvo_test_area_of_library unit)

get_property(mirvo_labels_defined GLOBAL PROPERTY mirvo_test_labels_defined)
if(NOT mirvo_labels_defined)
  set_property(GLOBAL PROPERTY mirvo_test_labels_defined 1)
  function(add_test name)
    # The arguments are passed on one by one: a command may hold a ";".
    set(call "_add_test([==[${name}]==]")
    math(EXPR last "${ARGC} - 1")
    foreach(i RANGE 1 ${last})
      string(APPEND call " [==[${ARGV${i}}]==]")
    endforeach()
    cmake_language(EVAL CODE "${call})")
    string(REGEX MATCH "^[a-z]+" word "${name}")
    list(FIND mirvo_test_areas "${word}" known)
    if(DEFINED mirvo_test_area_of_${word})
      set(area ${mirvo_test_area_of_${word}})
    elseif(known GREATER -1)
      set(area ${word})
    else()
      set(area ${mirvo_test_folder_area})
    endif()
    set_tests_properties("${name}" PROPERTIES LABELS "${area}")
  endfunction()
endif()
