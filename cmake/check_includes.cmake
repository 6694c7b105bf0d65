# cmake -DLIB=<library> -DALLOWED=<folder|folder...> -DFILES=<file|file...>
#       -DSTAMP=<file> -P check_includes.cmake
#
# Fails when one of FILES includes a project header ("folder/name.h") from a
# folder outside ALLOWED: the library would reach above itself in the
# dependency order. Touches STAMP when every include is allowed.
string(REPLACE "|" ";" allowed "${ALLOWED}")
string(REPLACE "|" ";" files "${FILES}")
set(bad "")
foreach(f ${files})
  if(f STREQUAL "")
    continue()
  endif()
  file(STRINGS ${f} lines REGEX "^#include \"[^\"]+/[^\"/]+\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^#include \"([^\"]+)/[^\"/]+\".*" "\\1" dir "${line}")
    list(FIND allowed ${dir} at)
    if(at EQUAL -1)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      string(APPEND bad "\n  ${f} includes ${header}")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "${LIB} may include only ${allowed}; these reach above it:${bad}")
endif()
file(TOUCH ${STAMP})
