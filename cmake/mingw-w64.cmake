# Cross-builds the 64-bit Windows program (velmorix.exe) with mingw-w64 (GCC,
# POSIX threads). The header-only libraries and GoogleTest come from the
# folder scripts/windows-deps.sh fills (VX_WINDOWS_DEPS, by default "deps" in
# the build folder); tests run under Wine when it is installed.
#   scripts/windows-deps.sh build/windows
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_vx_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_vx_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_vx_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_vx_mingw}-windres)

# Libraries, headers and packages only from mingw's own tree (and the staged
# folder the project adds); never the host's /usr/include, whose C library
# headers would shadow mingw's.
set(CMAKE_FIND_ROOT_PATH /usr/${_vx_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs (and GoogleTest's discovery) run through Wine.
find_program(VX_WINE wine)
if(VX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VX_WINE})
endif()
