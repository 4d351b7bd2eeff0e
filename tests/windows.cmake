# SPDX-License-Identifier: Apache-2.0
# The Win32 backends against the system itself (the Windows build runs it under Wine).
if(WIN32)
    pc_add_test(win32_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/win32_test.cpp
        LIBS pc_log commchan pc_platform)
endif()
