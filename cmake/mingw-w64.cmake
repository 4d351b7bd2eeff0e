# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit Windows with Debian's mingw-w64 (the -posix flavour: its C++
# runtime has std::thread, which GoogleTest needs). Programs run under Wine through
# wine-emulator.sh, so CTest and gtest_discover_tests work as on a native build.
set(CMAKE_SYSTEM_NAME Windows)
# mingw-w64-i686.cmake names the 32-bit compilers and then comes here for the rest.
if(NOT PC_MINGW_TRIPLE)
    set(CMAKE_SYSTEM_PROCESSOR x86_64)
    set(PC_MINGW_TRIPLE x86_64-w64-mingw32)
endif()
set(CMAKE_C_COMPILER ${PC_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PC_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PC_MINGW_TRIPLE}-windres)

# Headers and libraries of the target only; tools of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PC_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The GCC runtimes go into each module, so the DLLs and programs need no runtime DLLs
# beside them: they import only system DLLs.
set(PC_MINGW_STATIC_RUNTIME "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${PC_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${PC_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${PC_MINGW_STATIC_RUNTIME}")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-emulator.sh)
