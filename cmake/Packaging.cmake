# SPDX-License-Identifier: MIT
# Debian packages through CPack (dev/package.sh builds them): `mirvo`, what runs (the
# control, the framework, the tools, Skarvel when built), and `mirvo-dev`, what builds a host
# (headers, CMake package, pkg-config file, the example). Installing `mirvo` registers the
# control in the system registry; removing it unregisters it.
set(CPACK_PACKAGE_NAME mirvo)
set(CPACK_PACKAGE_VENDOR "Mirvo")
set(CPACK_PACKAGE_CONTACT "Mirvo maintainers <mirvo@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Binaries without their symbols, as Debian ships them.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME mirvo)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "POP3 mail control for Qt desktop programs
The Mirvo.Pop3Mail control, its component framework (libmirvo-platform), the
scripting host automate and the registration tool regctl.")
# The Qt and C++ runtime dependencies are read from the binaries.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# A shlibs file for programs linked against the framework, and the dynamic linker's cache
# refreshed through dpkg's ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})

set(CPACK_DEBIAN_DEV_PACKAGE_NAME mirvo-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "qt6-base-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "POP3 mail control for Qt desktop programs - development files
Headers, CMake package (find_package(Mirvo)) and pkg-config file
(mirvo-platform) for building programs that host the Mirvo.Pop3Mail control,
and an example host.")

# Each package states its licence where Debian looks for it, /usr/share/doc/PACKAGE/copyright
# (machine-readable format).
install(FILES cmake/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/mirvo COMPONENT runtime)
install(FILES cmake/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/mirvo-dev COMPONENT dev)

# The maintainer scripts name the installed regctl and control by their packaged paths.
set(MIRVO_PACKAGED_REGCTL ${CMAKE_INSTALL_FULL_BINDIR}/regctl)
set(MIRVO_PACKAGED_CONTROL ${CMAKE_INSTALL_FULL_LIBDIR}/mirvo/libmirvo.so)
set(MIRVO_PACKAGED_REGISTRY ${CMAKE_INSTALL_FULL_DATADIR}/automation/registry)
foreach(script postinst prerm postrm)
  configure_file(cmake/debian/${script}.in ${CMAKE_BINARY_DIR}/debian/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
endforeach()
configure_file(cmake/debian/triggers.in ${CMAKE_BINARY_DIR}/debian/triggers COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/postinst
  ${CMAKE_BINARY_DIR}/debian/prerm ${CMAKE_BINARY_DIR}/debian/postrm
  ${CMAKE_BINARY_DIR}/debian/triggers)

# Each package's copyright file (the licence) and changelog, in its own doc folder. The version
# has no Debian revision (a native package), so the changelog is changelog.gz.
string(TIMESTAMP MIRVO_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component runtime dev)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(changelog ${CMAKE_BINARY_DIR}/debian/${package}/changelog)
  file(WRITE ${changelog} "${package} (${PROJECT_VERSION}) unstable; urgency=medium

  * Mirvo ${PROJECT_VERSION}.

 -- ${CPACK_PACKAGE_CONTACT}  ${MIRVO_CHANGELOG_DATE}
")
  execute_process(COMMAND gzip -9nf ${changelog})
  install(FILES ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
    COMPONENT ${component})
  if(EXISTS ${CMAKE_SOURCE_DIR}/cmake/debian/${package}.lintian-overrides)
    install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/${package}.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package}
      COMPONENT ${component})
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/cmake/debian/copyright)
    install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  endif()
endforeach()

# The staged files as Debian wants them (see the script).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/debian/PrepareStaging.cmake)

include(CPack)
