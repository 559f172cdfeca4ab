# Helpers that give every module the same shape: one static library per folder
# (orbivane_<name>, alias orbivane::<name>), its unit tests beside it in one test
# program, and platform files picked by name instead of #ifdefs.

# -Wno-restrict: GCC 12 reports false overlaps inside std::string's operator+ at -O3
# (GCC bug 105329).
set(ORBIVANE_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wimplicit-fallthrough -Wno-restrict)
if(ORBIVANE_WERROR)
  list(APPEND ORBIVANE_WARNINGS -Werror)
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(ORBIVANE_PLATFORM linux)
elseif(WIN32)
  set(ORBIVANE_PLATFORM windows)
endif()

# Coverage feedback for our fuzz driver: module code is instrumented with
# -fsanitize-coverage=trace-pc and every program links the (uninstrumented)
# callback that records it.
if(ORBIVANE_FUZZ AND ORBIVANE_FUZZ_ENGINE STREQUAL "builtin")
  add_library(orbivane_coverage STATIC ${CMAKE_SOURCE_DIR}/fuzz/coverage.cpp)
  set(ORBIVANE_COVERAGE_FLAGS -fsanitize-coverage=trace-pc)
endif()
# Only the modules that fuzz targets reach are instrumented; the rest (network and
# platform code full of heavy templates) builds faster without it.
set(ORBIVANE_FUZZED_MODULES base buildinfo logging app proto codec wire api host client mf video p2p shell)

function(orbivane_apply_warnings target)
  target_compile_options(${target} PRIVATE ${ORBIVANE_WARNINGS})
endfunction()

# Test programs and their helpers are compiled for a quick build, not for speed: in a
# Release build -O1 instead of -O3 (the code under test keeps -O3), which saves a third
# of a cold build's compile time.
function(orbivane_quick_build target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
endfunction()

# orbivane_module(<name>
#   SOURCES <files>            shared sources
#   LINUX_SOURCES <files>      only on Linux (WINDOWS_SOURCES likewise)
#   DEPS <targets>             public dependencies (seen by users of the module)
#   PRIVATE_DEPS <targets>     implementation-only dependencies
#   LINUX_PRIVATE_DEPS <targets>  only on Linux (WINDOWS_PRIVATE_DEPS likewise)
#   TESTS <files>              unit tests, built into orbivane_<name>_test
#   LINUX_TESTS <files>        only on Linux (WINDOWS_TESTS likewise)
#   TEST_DEPS <targets>)       extra dependencies of the tests
function(orbivane_module name)
  cmake_parse_arguments(M "SERIAL_TESTS" "" "SOURCES;LINUX_SOURCES;WINDOWS_SOURCES;DEPS;PRIVATE_DEPS;LINUX_PRIVATE_DEPS;WINDOWS_PRIVATE_DEPS;TESTS;LINUX_TESTS;WINDOWS_TESTS;TEST_DEPS;LINUX_TEST_DEPS;WINDOWS_TEST_DEPS" ${ARGN})
  set(sources ${M_SOURCES})
  set(private_deps ${M_PRIVATE_DEPS})
  set(tests ${M_TESTS})
  set(test_deps ${M_TEST_DEPS})
  if(ORBIVANE_PLATFORM STREQUAL "linux")
    list(APPEND sources ${M_LINUX_SOURCES})
    list(APPEND private_deps ${M_LINUX_PRIVATE_DEPS})
    list(APPEND tests ${M_LINUX_TESTS})
    list(APPEND test_deps ${M_LINUX_TEST_DEPS})
  elseif(ORBIVANE_PLATFORM STREQUAL "windows")
    list(APPEND sources ${M_WINDOWS_SOURCES})
    list(APPEND private_deps ${M_WINDOWS_PRIVATE_DEPS})
    list(APPEND tests ${M_WINDOWS_TESTS})
    list(APPEND test_deps ${M_WINDOWS_TEST_DEPS})
  endif()
  set(target orbivane_${name})
  add_library(${target} STATIC ${sources})
  add_library(orbivane::${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ${private_deps})
  orbivane_apply_warnings(${target})
  if(ORBIVANE_COVERAGE_FLAGS)
    if(name IN_LIST ORBIVANE_FUZZED_MODULES)
      target_compile_options(${target} PRIVATE ${ORBIVANE_COVERAGE_FLAGS})
    endif()
    target_link_libraries(${target} PUBLIC orbivane_coverage)
  endif()
  if(ORBIVANE_TESTS AND tests)
    set(serial)
    if(M_SERIAL_TESTS)
      set(serial SERIAL)
    endif()
    orbivane_test(${name}_test SOURCES ${tests} DEPS ${target} ${M_DEPS} ${private_deps} ${test_deps} LABELS unit
                  ${serial})
  endif()
endfunction()

# orbivane_test(<name> SOURCES <files> DEPS <targets> LABELS <labels> [TIMEOUT <s>] [POSTGRES] [SERIAL])
# One GoogleTest program; each test case becomes its own CTest test. POSTGRES: its
# store is the run's shared PostgreSQL (tests/support/postgres.hpp). SERIAL: its cases
# run with nothing beside them (they drive real dialogs, whose timing a loaded machine
# upsets).
function(orbivane_test name)
  cmake_parse_arguments(T "POSTGRES;SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  set(extra)
  set(env)
  if(T_POSTGRES)
    set(extra FIXTURES_REQUIRED postgres)
    list(APPEND env "ORBIVANE_TEST_PG=${ORBIVANE_TEST_PG_DIR}")
  endif()
  if(ORBIVANE_SANITIZE)
    list(APPEND env "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
  endif()
  if(env)
    list(APPEND extra ENVIRONMENT "${env}")
  endif()
  if(T_SERIAL)
    list(APPEND extra RUN_SERIAL TRUE)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(target orbivane_${name})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_DEPS} orbivane::test_support GTest::gmock GTest::gtest_main)
  orbivane_apply_warnings(${target})
  orbivane_quick_build(${target})
  if(ORBIVANE_PLATFORM STREQUAL "windows")
    # Under wine each start of a program costs most of a second: one CTest test per
    # program, its cases run in one go.
    add_test(NAME ${name} COMMAND ${target})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 600 ${extra})
  else()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      TEST_PREFIX "${name}."
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${extra})
  endif()
endfunction()
