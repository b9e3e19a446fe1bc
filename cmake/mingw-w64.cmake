# Cross-compiling for 64-bit Windows with Debian's mingw-w64.
#
# The posix flavour of the compiler is the one with std::thread. Everything is
# linked statically, so clicker.exe needs no DLL next to it (Wine, too, refuses
# an exe whose libgcc or libstdc++ DLL it cannot find, silently, with exit code
# 53). Libraries for the target are searched only under CMAKE_FIND_ROOT_PATH:
# the mingw-w64 folder and whatever the caller adds (scripts/windows/deps.sh
# writes the list), never in the host's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine (inside scripts/windows/wine-session.sh), and
# their test cases are listed when ctest runs, inside that session, rather
# than at build time, when no Wine session is up.
get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR
  ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run.sh ABSOLUTE)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
