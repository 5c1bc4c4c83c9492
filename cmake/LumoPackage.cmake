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
  target_include_directories(lumo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(lumo_${name} PUBLIC ${ARGN})
endfunction()
