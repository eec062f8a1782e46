# Cross build for 32-bit x86 Windows with Debian's MinGW-w64 (posix thread
# model): g++-mingw-w64-i686-posix. Tests run under Wine.
#   cmake --preset mingw-i686
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(CVNRV_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER   ${CVNRV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CVNRV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${CVNRV_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP      ${CVNRV_MINGW_TRIPLE}-objdump)
set(CMAKE_DLLTOOL      ${CVNRV_MINGW_TRIPLE}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${CVNRV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime, libgcc and winpthread go into every DLL and program, so
# nothing but Windows' own DLLs and ours must travel with the plugin (a
# dynamic winpthread would make LoadLibrary fail with error 126).
set(CVNRV_MINGW_STATIC_RUNTIME "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT    "${CVNRV_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CVNRV_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${CVNRV_MINGW_STATIC_RUNTIME}")

# Test programs run under Wine in a prefix of the build tree, never in the
# user's ~/.wine. scripts/lanes/windows.sh makes it fresh and starts the
# wineserver before ctest.
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all wine)
