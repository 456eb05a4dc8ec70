# SPDX-License-Identifier: MIT
# Writes the listener's build identifier at every build, so the commit it
# names is the one built, not the one configured. configure_file leaves the
# output untouched when nothing changed, so nothing is rebuilt then.
set(LISTENER_COMMIT "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND commit)
    set(LISTENER_COMMIT "${commit}")
  endif()
endif()
configure_file(${INPUT} ${OUTPUT} @ONLY)
