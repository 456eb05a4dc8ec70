# SPDX-License-Identifier: MIT
# Run by cpack (CPACK_POST_BUILD_SCRIPTS) on the packages it has made. For a
# package with a shared library in /usr/lib, CPack writes a postinst and a
# postrm that call ldconfig, and nothing lets it leave them out. The package
# carries Debian's ldconfig trigger (cmake/debian/triggers), which refreshes
# the loader's cache once per dpkg run, so those two scripts are taken out
# again and the package rebuilt with dpkg-deb, data and control otherwise
# as they were.
find_program(dpkg_deb dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(unpacked "${deb}.unpacked")
  file(REMOVE_RECURSE "${unpacked}")
  execute_process(COMMAND ${dpkg_deb} --raw-extract "${deb}" "${unpacked}" COMMAND_ERROR_IS_FATAL ANY)
  set(control "${unpacked}/DEBIAN")
  set(dropped FALSE)
  foreach(script IN ITEMS postinst postrm)
    if(EXISTS "${control}/${script}")
      file(READ "${control}/${script}" text)
      # Only CPack's own scripts go: a script that does more is a mistake
      # to see, not to lose.
      string(REGEX REPLACE "#![^\n]*\n|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|ldconfig|fi|[ \t\n]" "" rest "${text}")
      if(NOT rest STREQUAL "")
        message(FATAL_ERROR "${deb}: ${script} does more than call ldconfig:\n${text}")
      endif()
      file(REMOVE "${control}/${script}")
      set(dropped TRUE)
    endif()
  endforeach()
  if(dropped)
    file(STRINGS "${control}/triggers" triggers REGEX "^activate-noawait ldconfig$")
    if(NOT triggers)
      message(FATAL_ERROR "${deb} has a shared library but no ldconfig trigger")
    endif()
    execute_process(COMMAND ${dpkg_deb} --root-owner-group -Zgzip --build "${unpacked}" "${deb}"
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE "${unpacked}")
endforeach()
