# Cross-compiles halvorn-extract.exe for 64-bit Windows with Debian's
# mingw-w64 (g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build/mingw -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DHALVORN_WINDOWS_DEPS="$(scripts/windows-deps.sh)"
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_PREFIX}-windres)

# The static libraries cross-built by scripts/windows-deps.sh: the prefix
# it prints is searched as a second root beside the toolchain's own.
set(HALVORN_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built libraries (scripts/windows-deps.sh)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HALVORN_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX} ${HALVORN_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One .exe that runs without the toolchain's DLLs beside it, with no link
# time in its header (the same sources link to the same bytes); a Release
# build is stripped as it is linked, as strip would write the time again.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# Only the program: the sample disc tools and the tests run on the build
# machine, not on the target.
set(HALVORN_TOOLS OFF CACHE BOOL "Build the sample disc library and make-sample-disc")
set(HALVORN_TESTS OFF CACHE BOOL "Build the test suite")

# zlib from libz-mingw-w64-dev as its static archive, not its DLL.
set(ZLIB_USE_STATIC_LIBS ON)
