# SPDX-License-Identifier: MIT
# cmake -DHTML_DIR=... -P drop-api-scripts.cmake
# Doxygen writes its own copy of jQuery, the script that needs it and the data
# of its menus into every HTML tree. The reference is built without search,
# tree view or dynamic menus, so the pages read the same without them, and a
# package then ships no embedded JavaScript library.
file(REMOVE ${HTML_DIR}/jquery.js ${HTML_DIR}/dynsections.js ${HTML_DIR}/menudata.js)
file(GLOB pages ${HTML_DIR}/*.html)
foreach(page IN LISTS pages)
  file(READ ${page} text)
  string(REGEX REPLACE "<script type=\"text/javascript\" src=\"(jquery|dynsections)\\.js\"></script>\n" ""
    text "${text}")
  file(WRITE ${page} "${text}")
endforeach()
