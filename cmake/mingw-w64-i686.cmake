# SPDX-License-Identifier: Apache-2.0
# Cross build for 32-bit Windows (x86) with Debian's mingw-w64 (g++-mingw-w64-i686-posix);
# everything else as for x64 in mingw-w64.cmake. The programs run under Wine's 32-bit side
# (wine32), which the emulator's prefix serves beside the 64-bit one.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(PC_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# GCC takes the stack as 16-byte aligned where a function begins, but 32-bit Windows keeps
# it only 4-byte aligned: a Visual Studio program calling the DLL, and every thread that
# Windows starts, come in so, and SSE code with a stack operand then faults. Functions that
# need the alignment make it themselves.
set(CMAKE_C_FLAGS_INIT "-mincoming-stack-boundary=2")
set(CMAKE_CXX_FLAGS_INIT "-mincoming-stack-boundary=2")
