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
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME mirvo)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "POP3 mail control for Qt desktop programs
The Mirvo.Pop3Mail control, its component framework (libmirvo-platform), the
scripting host automate and the registration tool regctl.")
# The Qt and C++ runtime dependencies are read from the binaries.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})

set(CPACK_DEBIAN_DEV_PACKAGE_NAME mirvo-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "qt6-base-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "POP3 mail control for Qt desktop programs - development files
Headers, CMake package (find_package(Mirvo)) and pkg-config file (mirvo-platform)
for building programs that host the Mirvo.Pop3Mail control, and an example host.")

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
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/postinst
  ${CMAKE_BINARY_DIR}/debian/prerm ${CMAKE_BINARY_DIR}/debian/postrm)

include(CPack)
