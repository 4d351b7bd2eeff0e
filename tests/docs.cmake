# SPDX-License-Identifier: Apache-2.0
# The code blocks of README.md and docs/GUIDE.md, run against this build and the tree the
# install tests installed (docs/check_docs.py says what is done with each). The check needs
# only Python's standard library; it does not touch the interpreter the module is built for.
if(NOT WIN32 AND TARGET pchan)
    find_program(PC_DOCS_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
    find_program(PC_DOCS_PYTHON NAMES python3)
    add_test(NAME docs.blocks
        COMMAND ${PC_DOCS_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/docs/check_docs.py
                ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}
                ${CMAKE_CURRENT_BINARY_DIR}/install_consume/prefix ${CMAKE_CXX_COMPILER}
                "${CMAKE_CXX_FLAGS}" "${CMAKE_EXE_LINKER_FLAGS}")
    set_tests_properties(docs.blocks PROPERTIES FIXTURES_REQUIRED pc_installed TIMEOUT 300)
endif()
