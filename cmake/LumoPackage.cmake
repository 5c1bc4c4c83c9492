# lumo_package(<name> <dependency>...): the static library lumo_<name> from the
# *.cpp files of the calling directory. A *Win.cpp file is the Windows form of
# its namesake: it replaces it in the Windows build and is left out elsewhere.
function(lumo_package name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    set(replaced ${sources})
    list(FILTER replaced INCLUDE REGEX "Win\\.cpp$")
    list(TRANSFORM replaced REPLACE "Win\\.cpp$" ".cpp")
    if(replaced)
      list(REMOVE_ITEM sources ${replaced})
    endif()
  else()
    list(FILTER sources EXCLUDE REGEX "Win\\.cpp$")
  endif()
  add_library(lumo_${name} STATIC ${sources})
  # Compiled as one unit: the package's files share most of what they
  # instantiate (Asio, Beast, the standard library), and one unit takes about
  # half the time of its files apart. g++ takes a type from an unnamed
  # namespace in a coroutine's frame for one in a header once the file is
  # included into the unit: a false subobject-linkage warning.
  set_target_properties(lumo_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(lumo_${name} PRIVATE -Wno-subobject-linkage)
  endif()
  target_include_directories(lumo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(lumo_${name} PUBLIC ${ARGN})
  target_compile_options(lumo_${name} PRIVATE ${LUMO_LIB_OPTIONS})
  if(LUMO_LIB_OPTIONS)
    # The files built on Asio and Beast's HTTP or WebSocket stay unoptimised:
    # clang takes over twice as long on their instrumented coroutines at -O1
    # (48 s against 20 s for the WebSocket handler), and the fuzzers spend
    # little time there. Beast's string compare alone is no such file.
    foreach(src IN LISTS sources)
      file(STRINGS ${src} heavy REGEX "#include <boost/(asio|beast/(http|websocket))" LIMIT_COUNT 1)
      if(heavy)
        set_source_files_properties(${src} TARGET_DIRECTORY lumo_${name} PROPERTIES COMPILE_OPTIONS -O0)
      endif()
    endforeach()
  endif()
endfunction()
