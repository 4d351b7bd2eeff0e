# SPDX-License-Identifier: Apache-2.0
# The device simulator and pchan: the simulator's wire code against the independent
# vectors, pchan run as a subprocess against `pchan sim`, and pchan's pcap captures read
# back by the tests' own reader and by tshark with the Wireshark dissector.
if(TARGET pchan)
    pc_add_test(devsim_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/devsim_test.cpp
        LIBS devsim)
    if(WIN32)
        set(pc_child_backend childprocess_win32.cpp)
    else()
        set(pc_child_backend childprocess_posix.cpp)
    endif()
    pc_add_test(pchan_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/pchan_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/tools/childprocess.cpp
                ${CMAKE_CURRENT_LIST_DIR}/tools/${pc_child_backend}
        LIBS pc_platform)
    if(TARGET pchan_test)
        target_include_directories(pchan_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tools)
        pc_use_header_only(pchan_test nlohmann/json.hpp)
        add_dependencies(pchan_test pchan)
    endif()

    pc_add_test(proxy_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/proxy_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/tools/childprocess.cpp
                ${CMAKE_CURRENT_LIST_DIR}/tools/${pc_child_backend}
        LIBS protochan devsim pc_platform)
    if(TARGET proxy_test)
        target_include_directories(proxy_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tools)
        pc_use_header_only(proxy_test nlohmann/json.hpp)
        add_dependencies(proxy_test pchan)
        # Beside pchan, so that the test's own channels read the multi-package table the
        # proxy reads (type_def.def in the folder of the program), and find the libraries as
        # pchan does.
        get_target_property(pc_pchan_dir pchan RUNTIME_OUTPUT_DIRECTORY)
        get_target_property(pc_pchan_rpath pchan BUILD_RPATH)
        set_target_properties(proxy_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${pc_pchan_dir})
        if(NOT WIN32)
            set_target_properties(proxy_test PROPERTIES BUILD_RPATH "${pc_pchan_rpath}")
        endif()
    endif()

    if(NOT WIN32)
        # tshark comes with .ci/install-deps.sh; without it the test fails and says so.
        find_program(PC_TSHARK tshark)
        find_program(PC_SETPRIV setpriv)
        pc_add_test(pcap_test
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/pcap_test.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/tools/childprocess.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/tools/${pc_child_backend}
            LIBS pc_platform devsim)
    endif()
    if(TARGET pcap_test)
        target_include_directories(pcap_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tools)
        target_compile_definitions(pcap_test PRIVATE
            PC_TSHARK="$<$<BOOL:${PC_TSHARK}>:${PC_TSHARK}>"
            PC_SETPRIV="$<$<BOOL:${PC_SETPRIV}>:${PC_SETPRIV}>"
            PC_DISSECTOR="${PROJECT_SOURCE_DIR}/tools/wireshark/protochan.lua")
        pc_use_header_only(pcap_test nlohmann/json.hpp)
        add_dependencies(pcap_test pchan)
    endif()
endif()
