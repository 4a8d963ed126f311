# Build step (cmake -P): stages the installed tree SetupFiles/App and
# SetupFiles/Uninst from the build's program folder and packs SetupFiles.7z.
# The programs are packed with the x86 branch filter and LZMA, everything else
# with LZMA2. Variables:
#   RUN_DIR       the build's program folder
#   WORK          folder holding the stage (WORK/SetupFiles) and the archive
#   ARCHIVE       the archive to write
#   PROGRAMS      "|"-separated program paths below RUN_DIR (empty parts skipped)
#   UNINST        the uninstaller program, or empty
#   UNINST_PAGES  the uninstaller's pages' program, packed beside it, or empty
#   SETTINGS      "|"-separated settings files shipped beside the programs
#   LICENSES      "|"-separated licence texts, "<name>=<file>"
#   STRIP, SEVEN_ZIP  tools
cmake_minimum_required(VERSION 3.25)
set(stage "${WORK}/SetupFiles")
file(REMOVE_RECURSE "${stage}")
file(REMOVE "${ARCHIVE}")
file(MAKE_DIRECTORY "${stage}/App/license" "${stage}/Uninst")

string(REPLACE "|" ";" programs "${PROGRAMS}")
set(packed_programs)
foreach(p IN LISTS programs)
  if(p STREQUAL "")
    continue()
  endif()
  get_filename_component(sub "${p}" DIRECTORY)
  file(COPY "${RUN_DIR}/${p}" DESTINATION "${stage}/App/${sub}")
  list(APPEND packed_programs "SetupFiles/App/${p}")
endforeach()
# wireGuard/wg: the system's wg, kept as the link the build made.
if(EXISTS "${RUN_DIR}/wireGuard/wg" OR IS_SYMLINK "${RUN_DIR}/wireGuard/wg")
  file(COPY "${RUN_DIR}/wireGuard/wg" DESTINATION "${stage}/App/wireGuard")
endif()
if(UNINST)
  file(COPY "${UNINST}" DESTINATION "${stage}/Uninst")
  list(APPEND packed_programs "SetupFiles/Uninst/Uninst")
endif()
if(UNINST_PAGES)
  file(COPY "${UNINST_PAGES}" DESTINATION "${stage}/Uninst")
  list(APPEND packed_programs "SetupFiles/Uninst/UninstPages")
endif()
foreach(p IN LISTS packed_programs)
  if(STRIP)
    execute_process(COMMAND "${STRIP}" --strip-debug "${WORK}/${p}" RESULT_VARIABLE r)
    if(NOT r EQUAL 0)
      message(FATAL_ERROR "strip failed on ${p}")
    endif()
  endif()
endforeach()

file(COPY "${RUN_DIR}/static" DESTINATION "${stage}/App")
string(REPLACE "|" ";" settings "${SETTINGS}")
list(REMOVE_ITEM settings "")
foreach(f IN LISTS settings)
  file(COPY "${f}" DESTINATION "${stage}/App")
endforeach()
string(REPLACE "|" ";" licenses "${LICENSES}")
list(REMOVE_ITEM licenses "")
foreach(l IN LISTS licenses)
  string(REGEX REPLACE "=.*" "" name "${l}")
  string(REGEX REPLACE "^[^=]*=" "" file "${l}")
  configure_file("${file}" "${stage}/App/license/${name}.txt" COPYONLY)
endforeach()

set(excluded)
foreach(p IN LISTS packed_programs)
  list(APPEND excluded "-x!${p}")
endforeach()
execute_process(COMMAND "${SEVEN_ZIP}" a -t7z -snl -bso0 -bsp0 -m0=LZMA2 "${ARCHIVE}" SetupFiles ${excluded}
                WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE r)
if(NOT r EQUAL 0)
  message(FATAL_ERROR "7z could not pack the payload")
endif()
if(packed_programs)
  execute_process(COMMAND "${SEVEN_ZIP}" a -t7z -snl -bso0 -bsp0 -m0=BCJ -m1=LZMA "${ARCHIVE}" ${packed_programs}
                  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE r)
  if(NOT r EQUAL 0)
    message(FATAL_ERROR "7z could not pack the programs")
  endif()
endif()
