# SPDX-License-Identifier: MIT
# Packaging belongs to the top-level project, not to one that embeds brantle.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# `cpack -G DEB` in a build tree: one Debian package per install component
# (cmake/install.cmake), each holding exactly what `cmake --install
# --component` puts in place. Configure that tree with -DCMAKE_INSTALL_PREFIX=/usr for system
# packages; they install under the configured prefix, so the unit's
# ExecStart and brantle.pc match the files they carry.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brantle)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "brantle maintainers")
# No summary for all: each package has its own, the first line of its
# description (left unset, CPack would put the project's before it).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_CONTACT "brantle maintainers <maintainers@users.noreply.c-seed-b8069652.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL dev)
if(BRANTLE_BUILD_LISTENER)
  list(APPEND CPACK_COMPONENTS_ALL listener)
endif()
if(BUILD_SHARED_LIBS)
  list(APPEND CPACK_COMPONENTS_ALL runtime)
  # Component dependencies become "Depends: libbrantle0 (= version)".
  set(CPACK_COMPONENT_LISTENER_DEPENDS runtime)
  set(CPACK_COMPONENT_DEV_DEPENDS runtime)
  if(TARGET brantle_tls)
    list(APPEND CPACK_COMPONENTS_ALL tls_runtime)
    set(CPACK_COMPONENT_TLS_RUNTIME_DEPENDS runtime)
    list(APPEND CPACK_COMPONENT_DEV_DEPENDS tls_runtime)
  endif()
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The first Debian revision of each upstream version; cmake/debian/changelog
# names the same.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE brantle)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
# Depends: read off each package's binaries by dpkg-shlibdeps (libc6, ...).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Binaries go stripped, their debug symbols to files of their own beside the
# packages (CPack's -dbgsym packages lack the copyright file and changelog a
# package needs, and list their files wrongly in md5sums).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/split-debug.cmake)
set(CPACK_BRANTLE_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_BRANTLE_READELF ${CMAKE_READELF})

set(CPACK_DEBIAN_LISTENER_PACKAGE_NAME ${BRANTLE_LISTENER_PACKAGE})
set(CPACK_DEBIAN_LISTENER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_LISTENER_DESCRIPTION [=[dual-stack TCP listener on port 1081 that reports its peers
listener accepts TCP connections on port 1081 over IPv6 and IPv4, one at a
time, and reports each peer's address and the first message it sends on
standard error. It sends nothing back. The package holds the program, its
manual page and a sandboxed systemd unit.]=])

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${BRANTLE_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# brantleConfig.cmake and brantle.pc find liburing when a program links
# brantle. The binaries' own need of liburing2 is read off them, as libc6 is.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "liburing-dev, pkg-config")
# brantle::tls, when built, is in the same package; its CMake component and
# brantle-tls.pc find OpenSSL's headers and libssl there.
if(TARGET brantle_tls)
  string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", libssl-dev (>= 3.0)")
endif()
set(CPACK_DEBIAN_DEV_DESCRIPTION [=[small C++23 socket library for Linux - development files
brantle wraps the socket calls, address resolution and numeric name lookup of
Linux in C++23, with every failure returned as a value (std::expected).
This package holds the headers, the library to link with, a CMake package,
a pkg-config file, the API reference in HTML, the README with the pages it
links to, and the examples.]=])

if(BUILD_SHARED_LIBS)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${BRANTLE_RUNTIME_PACKAGE})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION [=[small C++23 socket library for Linux
brantle wraps the socket calls, address resolution and numeric name lookup of
Linux in C++23, with every failure returned as a value (std::expected).
This package holds the shared library.]=])
  # dpkg-shlibdeps reads libbrantle.so.0 in the build tree for its own
  # dependencies; the one on libbrantle0 itself is the component dependency
  # above. The runtime package, the only one with a shared library, gets a
  # shlibs file for packages built against it.
  # The loader's cache is refreshed by the ldconfig trigger, as in Debian's
  # own library packages; the postinst and postrm that CPack writes to call
  # ldconfig are taken out once the packages are made.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
  if(TARGET brantle_tls)
    set(CPACK_DEBIAN_TLS_RUNTIME_PACKAGE_NAME ${BRANTLE_TLS_RUNTIME_PACKAGE})
    set(CPACK_DEBIAN_TLS_RUNTIME_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_TLS_RUNTIME_DESCRIPTION [=[TLS streams for the brantle socket library
brantle wraps the socket calls, address resolution and numeric name lookup of
Linux in C++23, with every failure returned as a value (std::expected).
This package holds the shared library of its TLS streams, on OpenSSL 3.]=])
    set(CPACK_DEBIAN_TLS_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
  endif()
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/drop-ldconfig-scripts.cmake)
  get_target_property(brantle_build_dir brantle BINARY_DIR)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${brantle_build_dir})
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()

include(CPack)
