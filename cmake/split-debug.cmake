# SPDX-License-Identifier: MIT
# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged install trees before
# the packages are made: each ELF file is stripped as Debian's dh_strip does,
# and the debug symbols of programs and shared libraries are kept beside the
# packages in debug/usr/lib/debug/.build-id/<xx>/<rest>.debug, where gdb
# looks for them once that tree is copied under /.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 8 HEX)
  # A static library keeps its symbol table for the linker and loses only
  # its debug sections, as dh_strip does it.
  if(magic STREQUAL "213c617263683e0a")
    execute_process(COMMAND ${CPACK_BRANTLE_OBJCOPY} --strip-debug
      --remove-section=.comment --remove-section=.note "${file}"
      COMMAND_ERROR_IS_FATAL ANY)
    continue()
  endif()
  if(NOT magic MATCHES "^7f454c46")
    continue()
  endif()
  execute_process(COMMAND ${CPACK_BRANTLE_READELF} -n "${file}"
    OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
  if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${file} has no build ID to find its debug symbols by")
  endif()
  set(debug_file "${CPACK_PACKAGE_DIRECTORY}/debug/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
  get_filename_component(debug_dir "${debug_file}" DIRECTORY)
  file(MAKE_DIRECTORY "${debug_dir}")
  execute_process(COMMAND ${CPACK_BRANTLE_OBJCOPY} --only-keep-debug "${file}" "${debug_file}"
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CPACK_BRANTLE_OBJCOPY} --strip-unneeded
    --remove-section=.comment --remove-section=.note "${file}"
    COMMAND_ERROR_IS_FATAL ANY)
  message(STATUS "Stripped ${file}, debug symbols in ${debug_file}")
endforeach()
