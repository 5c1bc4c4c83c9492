# lumo_add_tests(<lib>...): one GoogleTest executable per *_test.cpp file in
# the calling directory, linked with the given libraries.
include(GoogleTest)
function(lumo_add_tests)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  # *Win_test.cpp test Windows code; the Windows build runs only the tests
  # that hold there (LUMO_WIN_TESTS, cmake/LumoWindows.cmake).
  if(WIN32)
    list(FILTER test_sources INCLUDE REGEX "${LUMO_WIN_TESTS}")
  else()
    list(FILTER test_sources EXCLUDE REGEX "Win_test\\.cpp$")
  endif()
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(pkg ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(target ${pkg}_${name})
    # Tests that start the program run in a private network namespace of
    # their own (tests/common/privateNetMain.cpp), so port 7010 is theirs.
    set(main GTest::gtest_main)
    set(privateNet OFF)
    if(NOT WIN32 AND (pkg STREQUAL "cmd" OR pkg STREQUAL "e2e"))
      set(main "")
      set(privateNet ON)
    endif()
    add_executable(${target} ${src})
    if(privateNet)
      target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/privateNetMain.cpp)
    endif()
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest ${main})
    target_compile_definitions(${target} PRIVATE
      LUMO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      LUMO_BINARY="$<TARGET_FILE_DIR:lumo_cmd>/lumoServer")
    if(pkg STREQUAL "cmd" OR pkg STREQUAL "e2e")
      add_dependencies(${target} lumoServer)  # end-to-end tests run the program
    endif()
    set(props LABELS ${pkg})
    if(pkg STREQUAL "cmd" OR pkg STREQUAL "e2e")
      # The program always listens on 7010; in a private namespace each test
      # has its own, but where namespaces are missing they share the machine's.
      list(APPEND props RESOURCE_LOCK port7010)
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ${props})
  endforeach()
endfunction()
