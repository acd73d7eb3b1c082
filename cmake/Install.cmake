# SPDX-License-Identifier: MIT
# What `cmake --install` puts under a prefix: the control where registries point, the
# framework with its public headers, the tools and their manual pages, the README and docs/,
# and the CMake package and pkg-config file that hosts build against. Components: `runtime` (what
# runs) and `dev` (what builds a host). Every installed file finds the others relative to
# itself, so any prefix works.
include(CMakePackageConfigHelpers)

set(MIRVO_CONTROL_DIR ${CMAKE_INSTALL_LIBDIR}/mirvo)
set(MIRVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Mirvo)
set(MIRVO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/mirvo)

set(mirvo_programs automate regctl)
foreach(client skarvel Skarvel)
  if(TARGET ${client})
    list(APPEND mirvo_programs ${client})
  endif()
endforeach()
file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(${mirvo_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
set_target_properties(mirvo PROPERTIES INSTALL_RPATH "$ORIGIN/..")

install(TARGETS automation EXPORT MirvoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mirvo COMPONENT dev)
install(TARGETS mirvo LIBRARY DESTINATION ${MIRVO_CONTROL_DIR} COMPONENT runtime)
install(TARGETS ${mirvo_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES README.md DESTINATION ${MIRVO_DOC_DIR} COMPONENT runtime)
install(DIRECTORY docs/ DESTINATION ${MIRVO_DOC_DIR}/docs COMPONENT runtime
  FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN "man" EXCLUDE)
install(FILES examples/CMakeLists.txt examples/fetch.cpp
  DESTINATION ${MIRVO_DOC_DIR}/examples COMPONENT dev)

# Manual pages: docs/man/NAME.1.in with the project's version filled in; a test checks each
# against its program's --help.
set(man_pages)
foreach(tool automate regctl skarvel)
  if(TARGET ${tool})
    set(page ${CMAKE_BINARY_DIR}/man/${tool}.1)
    configure_file(${CMAKE_SOURCE_DIR}/docs/man/${tool}.1.in ${page} @ONLY)
    list(APPEND man_pages ${page})
  endif()
endforeach()
# Installed compressed, as manual pages are.
foreach(page ${man_pages})
  add_custom_command(OUTPUT ${page}.gz
    COMMAND gzip -9nc ${page} > ${page}.gz
    DEPENDS ${page}
    COMMENT "Compressing ${page}")
  list(APPEND man_pages_gz ${page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages_gz})
install(FILES ${man_pages_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)

# find_package(Mirvo): the Mirvo::Platform target and the control's place.
install(EXPORT MirvoTargets NAMESPACE Mirvo:: DESTINATION ${MIRVO_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/MirvoConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/MirvoConfig.cmake
  INSTALL_DESTINATION ${MIRVO_CMAKE_DIR}
  PATH_VARS MIRVO_CONTROL_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/MirvoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/MirvoConfig.cmake
              ${CMAKE_BINARY_DIR}/cmake/MirvoConfigVersion.cmake
  DESTINATION ${MIRVO_CMAKE_DIR} COMPONENT dev)

# pkg-config --cflags --libs mirvo-platform; the prefix is found from the file's own place, and
# the run path in the flags lets a program linked with them find the library wherever the
# prefix lies (the Debian packages, under /usr, leave it out: cmake/debian/PrepareStaging.cmake).
set(MIRVO_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH MIRVO_PREFIX_FROM_PCDIR
  ${CMAKE_INSTALL_PREFIX}/${MIRVO_PC_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" MIRVO_PREFIX_FROM_PCDIR "${MIRVO_PREFIX_FROM_PCDIR}")

configure_file(cmake/mirvo-platform.pc.in ${CMAKE_BINARY_DIR}/cmake/mirvo-platform.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cmake/mirvo-platform.pc
  DESTINATION ${MIRVO_PC_DIR} COMPONENT dev)
