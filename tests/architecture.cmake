# SPDX-License-Identifier: Apache-2.0
# docs/ARCHITECTURE.md's layer diagram and file table against the source (a Linux build
# checks it; the sources are the same for every build).
if(NOT CMAKE_CROSSCOMPILING)
    find_package(Python3 COMPONENTS Interpreter)
    if(Python3_Interpreter_FOUND)
        add_test(NAME docs.architecture
                 COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/architecture_check.py
                         ${PROJECT_SOURCE_DIR})
    endif()
endif()

# The licence line of every source file, and the licence text beside them.
if(NOT CMAKE_CROSSCOMPILING AND Python3_Interpreter_FOUND)
    add_test(NAME house.licence
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/licence_check.py
                     ${PROJECT_SOURCE_DIR})
endif()
