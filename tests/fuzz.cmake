# SPDX-License-Identifier: Apache-2.0
# The fuzz targets without libFuzzer: each replays its seed corpus (fuzz/corpus/<target>/,
# where inputs that once failed are kept too) as a plain test, and the faults the fuzzers
# found have their own cases. The targets use POSIX scratch files, so not on Windows.
if(NOT WIN32)
    set(fuzz_dir ${PROJECT_SOURCE_DIR}/fuzz)
    set(fuzz_reference ${CMAKE_CURRENT_LIST_DIR}/support/diag_reference_decoder.cpp)
    foreach(entry
            "fuzz_diag_decode|pc_codec|"
            "fuzz_diag_diff|pc_codec|${fuzz_reference}"
            "fuzz_bm_decode|pc_codec|${fuzz_reference}"
            "fuzz_roundtrip|pc_codec|${fuzz_reference}"
            "fuzz_ini|pc_platform|"
            "fuzz_logpath|pc_log|")
        string(REPLACE "|" ";" parts "${entry}")
        list(GET parts 0 target)
        list(GET parts 1 lib)
        list(GET parts 2 extra)
        add_executable(${target}_replay ${fuzz_dir}/${target}.cpp ${fuzz_dir}/replay_main.cpp
                                        ${extra})
        target_include_directories(${target}_replay PRIVATE ${fuzz_dir} ${CMAKE_CURRENT_LIST_DIR})
        target_link_libraries(${target}_replay PRIVATE ${lib})
        add_test(NAME ${target}_corpus COMMAND ${target}_replay ${fuzz_dir}/corpus/${target})
        set_tests_properties(${target}_corpus PROPERTIES TIMEOUT 300)
    endforeach()
    pc_add_test(fuzz_regression_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_regression_test.cpp
        LIBS pc_codec pc_log)
endif()
