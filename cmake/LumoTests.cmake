# The GoogleTest programs of tests/: one per package (lumo_add_tests).
include(GoogleTest)

# Tests that start the program each run in a network namespace of their own
# (tests/common/privateNetMain.cpp); only where the machine cannot make one do
# they share its 127.0.0.1:7010 and so take turns.
if(NOT WIN32 AND NOT DEFINED LUMO_PRIVATE_NET)
  execute_process(COMMAND unshare -rn true RESULT_VARIABLE lumo_unshare_rc OUTPUT_QUIET ERROR_QUIET)
  set(lumo_private_net OFF)
  if(lumo_unshare_rc EQUAL 0)
    set(lumo_private_net ON)
  endif()
  set(LUMO_PRIVATE_NET ${lumo_private_net} CACHE BOOL
      "Tests that start the program get a network namespace each")
endif()

# Test files whose cases share one costly fixture for the whole suite (a
# browser): each suite runs as one CTest test, so the fixture starts once.
set(LUMO_WHOLE_SUITES e2e/browser_test)

# lumo_add_suites(<target> <source> <labels> [<property> <value>]...)
# Every kind of test macro counts (TEST, TEST_F, TEST_P and the typed ones).
# A suite whose run skips a test, or runs none, fails: here a skip means the
# fixture (the browser) was missing, and the suite tested nothing.
function(lumo_add_suites target src labels)
  set(macro "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\(")
  file(STRINGS ${src} lines REGEX "${macro}")
  set(suites "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "${macro}([A-Za-z0-9_]+),.*" "\\2" suite "${line}")
    list(APPEND suites ${suite})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  foreach(suite IN LISTS suites)
    # A parameterised suite's names carry a prefix and an index.
    add_test(NAME ${suite} COMMAND ${target} --gtest_filter=${suite}.*:*/${suite}.*:${suite}/*)
    set_tests_properties(${suite} PROPERTIES LABELS "${labels}"
      FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\];\\[  PASSED  \\] 0 tests" ${ARGN})
  endforeach()
endfunction()

# The tests' own code unoptimised where the build optimises: g++ takes about
# a third less time on it, and what the tests exercise (the libraries, the
# program) keeps the build's level. The sanitized builds set their level for
# everything (ThreadSanitizer's -O1 keeps its stress tests quick).
set(LUMO_TEST_OPTIONS "")
if(NOT LUMO_SANITIZE)
  set(LUMO_TEST_OPTIONS -O0)
endif()

# What every test target is compiled with.
function(lumo_test_settings target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    LUMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LUMO_BINARY="$<TARGET_FILE_DIR:lumo_cmd>/lumoServer")
  target_compile_options(${target} PRIVATE ${LUMO_TEST_OPTIONS})
endfunction()

# The entry of the tests that start the program, built once for all of them.
if(NOT WIN32)
  add_library(lumo_test_private_net STATIC ${PROJECT_SOURCE_DIR}/tests/common/privateNetMain.cpp)
  target_link_libraries(lumo_test_private_net PUBLIC GTest::gtest)
  target_compile_options(lumo_test_private_net PRIVATE ${LUMO_TEST_OPTIONS})
endif()

# The headers nearly every test parses (GoogleTest, Asio and Beast, the
# standard library), precompiled once per build and used by every test: most
# of an unoptimised test's compile time is parsing them. Every test links the
# same libraries' settings (lumo_boost, GoogleTest) and gets the same
# definitions, as sharing the header needs. Not for the Windows build, whose
# forced first include would come before it.
set(LUMO_TEST_PCH OFF)
if(NOT WIN32)
  set(LUMO_TEST_PCH ON)
  add_library(lumo_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/common/pch.cpp)
  target_link_libraries(lumo_test_pch PRIVATE lumo_boost GTest::gtest)
  lumo_test_settings(lumo_test_pch)
  target_precompile_headers(lumo_test_pch PRIVATE
    <gtest/gtest.h>
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
    <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
    <boost/beast/core/tcp_stream.hpp> <boost/beast/http/message.hpp>
    <boost/beast/http/empty_body.hpp> <boost/beast/http/string_body.hpp>
    <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <future> <map>
    <memory> <mutex> <optional> <random> <sstream> <string> <string_view> <thread>
    <vector>)
endif()

# One test program per package, its files compiled as one unit: most of a
# test file's compile time is what every file repeats (loading the
# precompiled headers, GoogleTest's and Asio's instantiations), and a package
# compiled as one takes about a third of the time of its files apart.
# LUMO_TEST_PER_FILE gives a program per file instead (<package>_<file>), for
# a build that runs only some of them (ThreadSanitizer's).
option(LUMO_TEST_PER_FILE "One test program per test file rather than per package" OFF)

# lumo_test_program(<target> <package> <whole> <sources> <libraries>): with
# <whole> true, <sources> is one file whose suites each run as one CTest test
# (lumo_add_suites); otherwise each test is one.
function(lumo_test_program target pkg whole sources libs)
  add_executable(${target} ${sources})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  set(main GTest::gtest_main)
  set(lock "")
  if(pkg STREQUAL "cmd" OR pkg STREQUAL "e2e")
    add_dependencies(${target} lumoServer)  # end-to-end tests run the program
    # They run in a private network namespace of their own
    # (tests/common/privateNetMain.cpp), so port 7010 is theirs.
    if(NOT WIN32)
      set(main lumo_test_private_net)
      if(NOT LUMO_PRIVATE_NET)
        set(lock RESOURCE_LOCK port7010)
      endif()
    endif()
  endif()
  target_link_libraries(${target} PRIVATE ${libs} lumo_boost GTest::gtest ${main})
  lumo_test_settings(${target})
  if(LUMO_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM lumo_test_pch)
  endif()
  if(whole)
    lumo_add_suites(${target} ${sources} "${pkg};browser" ${lock})
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${pkg} ${lock})
  endif()
endfunction()

# lumo_add_tests(<lib>...): the tests of the calling directory's *_test.cpp
# files, linked with the given libraries.
function(lumo_add_tests)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  # *Win_test.cpp test Windows code; the Windows build runs only the tests
  # that hold there (LUMO_WIN_TESTS, cmake/LumoWindows.cmake).
  if(WIN32)
    list(FILTER test_sources INCLUDE REGEX "${LUMO_WIN_TESTS}")
  else()
    list(FILTER test_sources EXCLUDE REGEX "Win_test\\.cpp$")
  endif()
  get_filename_component(pkg ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(grouped "")
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    if("${pkg}/${name}" IN_LIST LUMO_WHOLE_SUITES)
      # The browser suites test JavaScript the sanitizers cannot see into,
      # and the sanitized builds do not run them: not built there. Their
      # fixture is costly: a program of their own, each suite one CTest test.
      if(NOT LUMO_SANITIZE)
        lumo_test_program(${pkg}_${name} ${pkg} ON ${src} "${ARGN}")
      endif()
    elseif(LUMO_TEST_PER_FILE)
      lumo_test_program(${pkg}_${name} ${pkg} OFF ${src} "${ARGN}")
    else()
      list(APPEND grouped ${src})
    endif()
  endforeach()
  if(grouped)
    lumo_test_program(${pkg}_tests ${pkg} OFF "${grouped}" "${ARGN}")
  endif()
endfunction()
