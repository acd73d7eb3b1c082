# SPDX-License-Identifier: MIT
# Run by CPack on the staged files before it builds the packages: the pkg-config file loses
# its run path, which under /usr names a folder the dynamic linker searches anyway.
file(GLOB_RECURSE pc_files "${CPACK_TEMPORARY_DIRECTORY}/*/mirvo-platform.pc")
foreach(pc ${pc_files})
  file(READ ${pc} text)
  string(REPLACE " -Wl,-rpath,\${libdir}" "" text "${text}")
  file(WRITE ${pc} "${text}")
endforeach()
