# SPDX-License-Identifier: Apache-2.0
# The version the shared libraries carry matches the public header: SONAME and symbol
# version node on ELF, the version resource of each DLL on Windows.
if(WIN32)
    pc_add_test(version_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/version_win32_test.cpp
                LIBS protochan commchan version)
else()
    pc_add_test(version_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/version_posix_test.cpp
                LIBS protochan commchan ${CMAKE_DL_LIBS})
endif()
