# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix threads) and
# run the built programs under wine.
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DLUMO_WIN_DEPS=<prefix made by scripts/windows-deps.sh>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LUMO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LUMO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMO_MINGW_TRIPLE}-windres)

# Only the MinGW sysroot and the cross-built dependencies are searched for
# libraries and headers; the build machine's own programs stay usable.
set(CMAKE_FIND_ROOT_PATH /usr/${LUMO_MINGW_TRIPLE})
if(LUMO_WIN_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${LUMO_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static: without it the programs need libstdc++, libgcc and
# libwinpthread DLLs that wine does not find (they end with status 53).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Built programs (tests, test discovery) run through wine.
find_program(LUMO_WINE wine)
if(LUMO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMO_WINE})
endif()
