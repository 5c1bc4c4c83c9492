# Windows (MinGW-w64) set-up of the third-party libraries and the few POSIX
# pieces the Linux code relies on. Included by the top-level CMakeLists in
# place of the Linux find_package calls.
find_package(Threads REQUIRED)
find_package(re2 CONFIG REQUIRED)

# Boost's headers as installed for Linux, seen through a folder that holds
# only a "boost" link: /usr/include itself must never be on the MinGW include
# path, its C library headers would shadow MinGW's.
set(LUMO_BOOST_ROOT /usr/include/boost CACHE PATH "Boost headers for the Windows build")
set(lumo_boost_dir ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${lumo_boost_dir})
if(NOT EXISTS ${lumo_boost_dir}/boost)
  file(CREATE_LINK ${LUMO_BOOST_ROOT} ${lumo_boost_dir}/boost SYMBOLIC)
endif()

add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX _FILE_OFFSET_BITS=64)
# Beast's coroutines make more sections than the default COFF object holds.
add_compile_options(-Wa,-mbig-obj)
# MinGW's g++ 12 warns falsely about std::optional members of the debounce
# state under -O2.
add_compile_options(-Wno-maybe-uninitialized)
# POSIX names MinGW lacks, given to every file so the Linux code builds as
# it is; <sys/resource.h> comes from the same folder.
include_directories(BEFORE SYSTEM ${PROJECT_SOURCE_DIR}/src/win)
add_compile_options(-include ${PROJECT_SOURCE_DIR}/src/win/posixWin.hpp)
# Files open in binary mode by default: no CRLF translation of served bytes
# or log lines.
add_link_options(/usr/${LUMO_MINGW_TRIPLE}/lib/binmode.o)

# Boost.JSON and Boost.URL have no MinGW build here: one translation unit
# compiles them from their src.hpp.
add_library(lumo_boost_src STATIC ${PROJECT_SOURCE_DIR}/src/win/boostSrc.cpp
                           ${PROJECT_SOURCE_DIR}/src/win/posixWin.cpp)
target_include_directories(lumo_boost_src SYSTEM PUBLIC ${lumo_boost_dir})
target_link_libraries(lumo_boost_src PUBLIC Threads::Threads ws2_32 mswsock shell32)

add_library(lumo_boost INTERFACE)
target_link_libraries(lumo_boost INTERFACE lumo_boost_src)
target_compile_definitions(lumo_boost INTERFACE BOOST_ASIO_NO_DEPRECATED)

# The name the Linux build gets from pkg-config.
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
target_link_libraries(PkgConfig::RE2 INTERFACE re2::re2)

# Tests built for Windows and run under wine. The others stay Linux-only:
# they fork or exec helper processes, send POSIX signals, use inotify,
# chmod-based permission cases, raw POSIX sockets and descriptors, or
# headless Chromium; httpRules compares with the C library's gmtime up to the
# year 9999, past the year 3000 where Windows' gmtime_s ends. The end-to-end
# check of the .exe is scripts/windows-e2e.py, run from Linux.
set(LUMO_WIN_TESTS
    "/(util/(chan|commandLine|text)|log/const|httpd/(sniff|mime|requestPath)|srv/wsMsg|[a-zA-Z]*Win)_test\\.cpp$")
