# Shared build helpers: third-party targets, one static library per folder,
# programs placed in the run folder, GoogleTest registration with labels.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET libevent_openssl libevent_pthreads)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
if(QUON_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(QUON_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The program folder as it is at run time: programs, static/, wireGuard/, ...
set(QUON_RUN_DIR "${CMAKE_BINARY_DIR}/run" CACHE PATH "Program folder of the build")
file(MAKE_DIRECTORY "${QUON_RUN_DIR}")

# Every program carries the build's version as an ELF note the setup programs
# read: owner "Quon", type 1, four 32-bit numbers (1.0.23 gives 1, 0, 23, 0).
set(QUON_VERSION_NOTE "${CMAKE_BINARY_DIR}/quon_version_note.c")
foreach(part MAJOR MINOR PATCH TWEAK)
  set(QUON_VERSION_${part} "${PROJECT_VERSION_${part}}")
  if(QUON_VERSION_${part} STREQUAL "")
    set(QUON_VERSION_${part} 0)
  endif()
endforeach()
file(CONFIGURE OUTPUT "${QUON_VERSION_NOTE}" @ONLY CONTENT [=[
/* Version note of the build (made by cmake/Quon.cmake). */
__asm__(".pushsection .note.quon.version,\"a\",@note\n"
        ".balign 4\n"
        ".long 5\n.long 16\n.long 1\n"
        ".asciz \"Quon\"\n.balign 4\n"
        ".long @QUON_VERSION_MAJOR@, @QUON_VERSION_MINOR@, @QUON_VERSION_PATCH@, @QUON_VERSION_TWEAK@\n"
        ".popsection\n");
]=])

# quon_version_note(<target>): adds the version note to a program.
function(quon_version_note target)
  target_sources(${target} PRIVATE "${QUON_VERSION_NOTE}")
endfunction()

# quon_library(<name> [DEPS targets...]): a static library of the .cpp/.c files in
# the calling folder (main.cpp excluded), include root at the source tree's top.
function(quon_library name)
  cmake_parse_arguments(Q "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT srcs)
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
    file(WRITE "${stub}" "// no sources yet\n")
    set(srcs "${stub}")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${Q_DEPS} Threads::Threads)
  target_compile_definitions(${name} PUBLIC QUON_VERSION="${PROJECT_VERSION}")
endfunction()

# quon_program(<name> SOURCES ... DEPS ... [SUBDIR dir]): a program in the run folder.
function(quon_program name)
  cmake_parse_arguments(Q "" "SUBDIR" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_DEPS})
  quon_version_note(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${QUON_RUN_DIR}/${Q_SUBDIR}")
endfunction()

# Every test runs with a home and XDG folders of the build's own (test-home/,
# made anew by scripts/test.sh), without the caller's session bus, display or
# runtime folder, and without the sudo/pkexec variables that would point the
# user folders at the invoking user's home: a run writes nothing into a real home.
set(QUON_TEST_HOME "${CMAKE_BINARY_DIR}/test-home")
file(MAKE_DIRECTORY "${QUON_TEST_HOME}")
set(QUON_TEST_ENVIRONMENT
  "HOME=${QUON_TEST_HOME}"
  "XDG_CONFIG_HOME=${QUON_TEST_HOME}/.config"
  "XDG_DATA_HOME=${QUON_TEST_HOME}/.local/share"
  "XDG_CACHE_HOME=${QUON_TEST_HOME}/.cache"
  "XDG_STATE_HOME=${QUON_TEST_HOME}/.local/state"
  "DBUS_SESSION_BUS_ADDRESS=disabled:")
set(QUON_TEST_ENVIRONMENT_MODIFICATION
  "DISPLAY=unset:" "WAYLAND_DISPLAY=unset:" "XDG_RUNTIME_DIR=unset:" "XAUTHORITY=unset:"
  "SUDO_USER=unset:" "SUDO_UID=unset:" "SUDO_GID=unset:" "PKEXEC_UID=unset:")

# quon_test_environment(TESTS <names...> | LIST <variable>): the suite's
# environment for tests added by add_test, or (LIST) for those a discovery
# lists in that variable when ctest runs. Through a test include file because
# gtest_discover_tests splits list-valued properties.
function(quon_test_environment)
  cmake_parse_arguments(Q "" "LIST" "TESTS" ${ARGN})
  if(Q_TESTS)
    set_tests_properties(${Q_TESTS} PROPERTIES ENVIRONMENT "${QUON_TEST_ENVIRONMENT}"
      ENVIRONMENT_MODIFICATION "${QUON_TEST_ENVIRONMENT_MODIFICATION}")
  endif()
  if(Q_LIST)
    set(f "${CMAKE_CURRENT_BINARY_DIR}/${Q_LIST}_environment.cmake")
    file(WRITE "${f}" "if(DEFINED ${Q_LIST})\n  set_tests_properties(\${${Q_LIST}} PROPERTIES\n"
      "    ENVIRONMENT [==[${QUON_TEST_ENVIRONMENT}]==]\n"
      "    ENVIRONMENT_MODIFICATION [==[${QUON_TEST_ENVIRONMENT_MODIFICATION}]==])\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${f}")
  endif()
endfunction()

# quon_test(<name> LABEL unit|integration|lab|gui SOURCES ... LIBS ...
#           [RESOURCE_LOCK lock] [TIMEOUT seconds] [SERIAL])
# Each GoogleTest case becomes one CTest test carrying the label; GTEST_SKIP shows
# as skipped, not passed. Every test links the compiled helpers of tests/test_support/,
# a gui test also its gui fixture (GuiFixture.h).
function(quon_test name)
  cmake_parse_arguments(Q "SERIAL" "LABEL;RESOURCE_LOCK;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT Q_LABEL)
    set(Q_LABEL unit)
  endif()
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 120)
  endif()
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_LIBS} quon_test_support GTest::gmock GTest::gtest GTest::gtest_main
    Threads::Threads)
  if(Q_LABEL STREQUAL "gui")
    target_link_libraries(${name} PRIVATE quon_test_support_gui)
  endif()
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  target_compile_definitions(${name} PRIVATE
    QUON_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUON_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QUON_RUN_DIR="${QUON_RUN_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  set(props LABELS ${Q_LABEL} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" TIMEOUT ${Q_TIMEOUT})
  if(Q_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${Q_RESOURCE_LOCK})
  endif()
  if(Q_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}/tests" PROPERTIES ${props})
  quon_test_environment(LIST ${name}_TESTS)
endfunction()

# quon_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program in build/bench,
# with the test helpers (their folder is added here when the tests are not built).
function(quon_bench name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET quon_test_support)
    add_subdirectory("${PROJECT_SOURCE_DIR}/tests/test_support" "${CMAKE_BINARY_DIR}/tests/test_support")
  endif()
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_LIBS} quon_test_support benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endfunction()
