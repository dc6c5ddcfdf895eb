# 32-bit Windows build with Debian's MinGW-w64 cross compiler
# (g++-mingw-w64-i686): cinfilter.dll, hostkernel.dll, the programs and the
# tests, from the same sources as the Linux builds. The posix thread model
# gives the standard library its mutex; the runtime is linked statically, so
# no MinGW runtime DLL has to sit beside any binary. Tests run under 32-bit
# Wine with a prefix of the build folder's own (cmake/wine-run.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CIN_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${CIN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CIN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${CIN_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${CIN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CIN_STATIC_RUNTIME "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${CIN_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${CIN_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${CIN_STATIC_RUNTIME}")

# ctest and the test discovery run the .exe files under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
# Tests are listed when ctest starts, not at build time, so building needs no Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
