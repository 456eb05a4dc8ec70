# Packaging belongs to the top-level project, not to one that embeds brantle.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# `cpack -G DEB` in a build tree: one Debian package holding exactly what
# `cmake --install` puts in place. Configure that tree with
# -DCMAKE_INSTALL_PREFIX=/usr for a system package; the package installs
# under the configured prefix, so the unit's ExecStart and brantle.pc match
# the files it carries.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brantle)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "brantle maintainers")
set(CPACK_PACKAGE_CONTACT "brantle maintainers <maintainers@users.noreply.c-seed-b8069652.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dual-stack TCP listener on port 1081 and the brantle socket library")
set(CPACK_PACKAGE_DESCRIPTION [=[
listener accepts TCP connections on port 1081 over IPv6 and IPv4, one at a
time, and reports each peer's address and the first message it sends on
standard error. brantle is the small C++23 socket library it is built on,
with its headers, a CMake package and a pkg-config file.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
# Depends: read off the binaries by dpkg-shlibdeps (libc6, libstdc++6, ...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(BUILD_SHARED_LIBS)
  # The package carries libbrantle.so itself: dpkg-shlibdeps finds it there,
  # and a shlibs file plus the ldconfig trigger come with it.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_FULL_LIBDIR})
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()

include(CPack)
