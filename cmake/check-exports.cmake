# SPDX-License-Identifier: Apache-2.0
# cmake -DFILE=<module> -DEXPECTED=<a;b;c> -DNM=<nm> -DOBJDUMP=<objdump> -P check-exports.cmake
# Fails unless the module exports exactly the EXPECTED names: read from the PE export
# table with objdump for a DLL, from the dynamic symbol table with nm for an ELF object.
if(NOT EXISTS "${FILE}")
    message(FATAL_ERROR "no such module: ${FILE}")
endif()

set(exported)
if(FILE MATCHES "\\.[dD][lL][lL]$")
    execute_process(COMMAND "${OBJDUMP}" -p "${FILE}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${OBJDUMP} -p failed (${rc})")
    endif()
    # The name table follows its heading up to the first empty line.
    string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
    if(start GREATER -1)
        string(SUBSTRING "${dump}" ${start} -1 dump)
        string(REGEX REPLACE "\n[ \t]*\n.*" "" dump "${dump}")
        string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${dump}")
        foreach(row ${rows})
            string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${row}")
            string(STRIP "${name}" name)
            list(APPEND exported "${name}")
        endforeach()
    endif()
else()
    execute_process(COMMAND "${NM}" -D --defined-only "${FILE}" OUTPUT_VARIABLE dump
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${NM} -D --defined-only failed (${rc})")
    endif()
    string(REPLACE "\n" ";" rows "${dump}")
    foreach(row ${rows})
        # "<address> <type> <name>[@version]"; upper-case types are global.
        if(row MATCHES "^[0-9a-fA-F]* *([A-Z]) ([^ @]+)")
            if(NOT CMAKE_MATCH_1 STREQUAL "A") # version nodes are not symbols of ours
                list(APPEND exported "${CMAKE_MATCH_2}")
            endif()
        endif()
    endforeach()
endif()

list(SORT exported)
list(REMOVE_DUPLICATES exported)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT exported STREQUAL expected)
    message(FATAL_ERROR "${FILE} exports\n  ${exported}\nexpected exactly\n  ${expected}")
endif()
list(LENGTH exported count)
message(STATUS "${FILE}: exactly the ${count} expected names")
