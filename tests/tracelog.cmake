# SPDX-License-Identifier: Apache-2.0
# The trace log (text log, data dumps, rolling, options, console, the scope tracer) and the
# platform services it stands on.
# The same table runs against GetPrivateProfileIntW in the Windows build.
pc_add_test(ini_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ini_test.cpp
    LIBS pc_platform)
pc_add_test(tracelog_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tracelog_test.cpp
    LIBS pc_log)
pc_add_test(tracelog_data_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tracelog_data_test.cpp
    LIBS pc_log)
if(NOT WIN32)
    # The POSIX backends' own conventions ('/' only, UTF-8); win32_test covers Windows'.
    pc_add_test(path_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/path_test.cpp
        LIBS pc_platform)
    pc_add_test(text_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
        LIBS pc_platform)
endif()
