# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread
# model, which std::mutex and std::thread need), run under Wine:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Each .exe carries its C and C++ runtimes and winpthreads, so it runs
# alone: no mingw DLL has to be found beside it or on PATH.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# wine64 runs the tests and gtest's discovery, in a Wine prefix of the
# build tree's own (made on first use) rather than the user's ~/.wine.
# WINEDEBUG=-all keeps Wine's diagnostics off the programs' stderr, which
# some tests compare.
find_program(QEL_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
# wine-run.sh keeps Wine's background processes away from CTest's pipes.
if(QEL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix
      ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${QEL_WINE64})
endif()
