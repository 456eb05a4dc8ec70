# SPDX-License-Identifier: MIT
# What `cmake --install` puts under the prefix, in components, one per
# Debian package: `listener` (the program, its man page and systemd unit, the
# latter two from docs/ and contrib/), `dev` (headers, static libraries or
# link-time names, CMake package, pkg-config files, the README with the pages
# it links to, the examples and the API reference) and, for a shared build,
# `runtime` (the shared library alone) and `tls_runtime` (brantle_tls's); and `licence`, for a plain install
# only. Without BRANTLE_BUILD_LISTENER there is no `listener`.
include(CMakePackageConfigHelpers)

set(BRANTLE_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/brantle"
  CACHE STRING "Where brantleConfig.cmake goes, relative to the prefix")

# Debian names a library's package after its SONAME: libbrantle.so.0 is in
# libbrantle0.
set(BRANTLE_RUNTIME_PACKAGE libbrantle${PROJECT_VERSION_MAJOR})
set(BRANTLE_DEV_PACKAGE libbrantle-dev)  # also named in docs/CMakeLists.txt
set(BRANTLE_LISTENER_PACKAGE listener)
# A shared brantle_tls has a package of its own, after its SONAME too.
set(BRANTLE_TLS_RUNTIME_PACKAGE libbrantle-tls${PROJECT_VERSION_MAJOR})

# A shared brantle under a prefix the loader does not search (a staging tree,
# /opt/...) is found relative to the program; system prefixes need no RUNPATH.
if(BRANTLE_BUILD_LISTENER AND BUILD_SHARED_LIBS AND NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  file(RELATIVE_PATH libdir_from_bindir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(listener PROPERTIES INSTALL_RPATH "$ORIGIN/${libdir_from_bindir}")
endif()

if(BRANTLE_BUILD_LISTENER)
  install(TARGETS listener RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT listener)
endif()
install(TARGETS brantle EXPORT brantleTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# brantle::tls, when built, goes into the same export as its own target;
# without it its headers stay out too.
if(TARGET brantle_tls)
  install(TARGETS brantle_tls EXPORT brantleTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tls_runtime NAMELINK_COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tls_runtime)
  set(BRANTLE_TLS_HEADERS_EXCLUDED)
else()
  set(BRANTLE_TLS_HEADERS_EXCLUDED PATTERN "tls_*.hpp" EXCLUDE)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/brantle/include/brantle
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.hpp" ${BRANTLE_TLS_HEADERS_EXCLUDED})

install(EXPORT brantleTargets
  NAMESPACE brantle::
  DESTINATION ${BRANTLE_INSTALL_CMAKEDIR} COMPONENT dev)
if(TARGET brantle_tls)
  set(BRANTLE_TLS_BUILT TRUE)
else()
  set(BRANTLE_TLS_BUILT FALSE)
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/brantleConfig.cmake.in
  ${PROJECT_BINARY_DIR}/brantleConfig.cmake
  INSTALL_DESTINATION ${BRANTLE_INSTALL_CMAKEDIR})
# 0.x releases make no promise across minor versions, so only the same
# major.minor satisfies a request.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/brantleConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/brantleConfig.cmake
  ${PROJECT_BINARY_DIR}/brantleConfigVersion.cmake
  DESTINATION ${BRANTLE_INSTALL_CMAKEDIR} COMPONENT dev)

# brantle.pc names its directories from ${prefix}, so `pkg-config
# --define-prefix` relocates a tree installed under another prefix than the
# one configured.
foreach(dir IN ITEMS INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(BRANTLE_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(BRANTLE_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(BUILD_SHARED_LIBS)
  set(BRANTLE_PC_REQUIRES Requires.private)
else()
  set(BRANTLE_PC_REQUIRES Requires)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/brantle.pc.in ${PROJECT_BINARY_DIR}/brantle.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/brantle.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
if(TARGET brantle_tls)
  if(BUILD_SHARED_LIBS)
    set(BRANTLE_TLS_PC_REQUIRES "Requires: brantle\nRequires.private: libssl >= 3.0")
  else()
    set(BRANTLE_TLS_PC_REQUIRES "Requires: brantle, libssl >= 3.0")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/brantle-tls.pc.in ${PROJECT_BINARY_DIR}/brantle-tls.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/brantle-tls.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)
endif()

# The README and every page it links to, with the changelog and the
# examples beside them, in the documentation directory of libbrantle-dev,
# laid out as in the source tree so that the README's links and the
# examples' CMakeLists.txt work there as they do here. The API reference
# goes there too (docs/).
set(BRANTLE_INSTALL_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${BRANTLE_DEV_PACKAGE})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${BRANTLE_INSTALL_DOCDIR} COMPONENT dev)
# CHANGELOG.md under the name Debian gives an upstream changelog, compressed
# as the Debian changelog below is.
set(upstream_changelog ${PROJECT_BINARY_DIR}/doc/changelog)
add_custom_command(OUTPUT ${upstream_changelog}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${upstream_changelog}
  COMMAND ${BRANTLE_GZIP} -9nf ${upstream_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  VERBATIM)
add_custom_target(brantle_upstream_changelog ALL DEPENDS ${upstream_changelog}.gz)
install(FILES ${upstream_changelog}.gz DESTINATION ${BRANTLE_INSTALL_DOCDIR} COMPONENT dev)
install(FILES
  ${PROJECT_SOURCE_DIR}/docs/behaviour.md
  ${PROJECT_SOURCE_DIR}/docs/benchmarks.md
  ${PROJECT_SOURCE_DIR}/docs/benchmarks.png
  ${PROJECT_SOURCE_DIR}/docs/connect.md
  ${PROJECT_SOURCE_DIR}/docs/event-loop.md
  ${PROJECT_SOURCE_DIR}/docs/exceptions.md
  ${PROJECT_SOURCE_DIR}/docs/library.md
  ${PROJECT_SOURCE_DIR}/docs/operating.md
  ${PROJECT_SOURCE_DIR}/docs/service.md
  ${PROJECT_SOURCE_DIR}/docs/testing.md
  ${PROJECT_SOURCE_DIR}/docs/tls.md
  DESTINATION ${BRANTLE_INSTALL_DOCDIR}/docs COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
  DESTINATION ${BRANTLE_INSTALL_DOCDIR}/examples COMPONENT dev
  FILES_MATCHING PATTERN "*.cpp" PATTERN "CMakeLists.txt")

# The Debian packages' own files: each package's copyright file and
# changelog, compressed as the man page is (BRANTLE_GZIP from docs/), and its
# lintian overrides. EXCLUDE_FROM_ALL keeps them out of a plain `cmake
# --install`; cpack installs one component at a time, which takes them in.
set(debian_changelog ${PROJECT_BINARY_DIR}/debian/changelog.Debian)
add_custom_command(OUTPUT ${debian_changelog}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/debian/changelog ${debian_changelog}
  COMMAND ${BRANTLE_GZIP} -9nf ${debian_changelog}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/changelog
  VERBATIM)
add_custom_target(brantle_changelog ALL DEPENDS ${debian_changelog}.gz)

set(package_components dev)
if(BRANTLE_BUILD_LISTENER)
  list(APPEND package_components listener)
endif()
if(BUILD_SHARED_LIBS)
  list(APPEND package_components runtime)
  if(TARGET brantle_tls)
    list(APPEND package_components tls_runtime)
  endif()
endif()
foreach(component IN LISTS package_components)
  string(TOUPPER ${component} component_upper)
  set(package ${BRANTLE_${component_upper}_PACKAGE})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${debian_changelog}.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  # lintian wants a first upload to close the bug that asked for the package
  # in Debian; packages made here have none.
  set(overrides ${PROJECT_BINARY_DIR}/debian/lintian/${package})
  file(CONFIGURE OUTPUT ${overrides} CONTENT
    "# Not uploaded to Debian, so there is no request-for-package bug to close.\n${package}: initial-upload-closes-no-bugs\n")
  install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
# A plain install carries the licence instead, which the packages state in
# their copyright files; cpack leaves this component out.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT licence)
