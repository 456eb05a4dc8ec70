# What `cmake --install` puts under the prefix: the program, the library with
# its headers, a CMake package and a pkg-config file for consumers, the man
# page and the systemd unit (those two from docs/ and contrib/).
include(CMakePackageConfigHelpers)

set(BRANTLE_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/brantle"
  CACHE STRING "Where brantleConfig.cmake goes, relative to the prefix")

# A shared brantle under a prefix the loader does not search (a staging tree,
# /opt/...) is found relative to the program; system prefixes need no RUNPATH.
if(BUILD_SHARED_LIBS AND NOT CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  file(RELATIVE_PATH libdir_from_bindir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(listener PROPERTIES INSTALL_RPATH "$ORIGIN/${libdir_from_bindir}")
endif()

install(TARGETS listener RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS brantle EXPORT brantleTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/brantle/include/brantle
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp")

install(EXPORT brantleTargets
  NAMESPACE brantle::
  DESTINATION ${BRANTLE_INSTALL_CMAKEDIR})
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
  DESTINATION ${BRANTLE_INSTALL_CMAKEDIR})

configure_file(${CMAKE_CURRENT_LIST_DIR}/brantle.pc.in ${PROJECT_BINARY_DIR}/brantle.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/brantle.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
