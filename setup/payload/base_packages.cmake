# Build step (cmake -P): the Debian packages every system of this release has,
# to leave out of the runtime list: what Debian marks required or important
# with everything they depend on. With EXTRA, the closure of those packages
# too (the setup programs' own start: the standard packages and GTK 3).
# Variables:
#   OUTPUT   the file to write, one package a line, sorted
#   EXTRA    "|"-separated package names added to the roots, or "standard"
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" EXTRA "${EXTRA}")
# The priorities as the archive gives them (the package lists); where apt has
# no lists, as the installed packages give them.
execute_process(COMMAND apt-cache dumpavail
                COMMAND awk "/^Package:/ { p = $2 } /^Priority:/ { print $2, p }"
                OUTPUT_VARIABLE listing RESULT_VARIABLE r ERROR_QUIET)
if(NOT listing MATCHES "required ")
  execute_process(COMMAND dpkg-query -W "-f=\${Priority} \${Package}\n"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE r)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "dpkg-query failed")
  endif()
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(roots)
foreach(line IN LISTS lines)
  if(line MATCHES "^(required|important) (.+)$")
    list(APPEND roots "${CMAKE_MATCH_2}")
  elseif(line MATCHES "^standard (.+)$" AND "standard" IN_LIST EXTRA)
    list(APPEND roots "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES roots)
foreach(p IN LISTS EXTRA)
  if(NOT p STREQUAL "standard")
    list(APPEND roots "${p}")
  endif()
endforeach()
if(NOT roots)
  message(FATAL_ERROR "no required or important package is installed")
endif()
execute_process(COMMAND apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks
                        --no-replaces --no-enhances ${roots}
                OUTPUT_VARIABLE tree RESULT_VARIABLE r ERROR_QUIET)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "apt-cache depends failed")
endif()
string(REPLACE "\n" ";" lines "${tree}")
set(base ${roots})
foreach(line IN LISTS lines)
  # Package lines start in the first column; virtual ones are in <>.
  if(line MATCHES "^[a-z0-9][a-z0-9+.-]*$")
    list(APPEND base "${line}")
  endif()
endforeach()
list(REMOVE_DUPLICATES base)
list(SORT base)
list(JOIN base "\n" text)
file(WRITE "${OUTPUT}.new" "${text}\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
