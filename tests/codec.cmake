# SPDX-License-Identifier: Apache-2.0
# Package codecs: Diag and BM framing, check values, and the differential check of the fast
# decoder against the byte-by-byte reference in support/.
pc_add_test(diag_codec_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/diag_codec_test.cpp
    LIBS pc_codec)
pc_add_test(diag_codec_diff_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/diag_codec_diff_test.cpp
    LIBS pc_codec)
pc_add_test(framescan_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/framescan_test.cpp
    LIBS pc_codec)
pc_add_test(bm_codec_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/bm_codec_test.cpp
    LIBS pc_codec)
pc_add_test(codec_reasons_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_reasons_test.cpp
    LIBS pc_codec)

# The Diag and frame scan tests again over the word-at-a-time scanner that targets without
# SSE2 use.
get_target_property(pc_codec_dir pc_codec SOURCE_DIR)
get_target_property(pc_codec_srcs pc_codec SOURCES)
set(pc_codec_portable_srcs)
foreach(src ${pc_codec_srcs})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${pc_codec_dir})
    list(APPEND pc_codec_portable_srcs ${src})
endforeach()
add_library(pc_codec_portable STATIC EXCLUDE_FROM_ALL ${pc_codec_portable_srcs})
target_compile_definitions(pc_codec_portable PUBLIC PC_FRAMESCAN_PORTABLE)
target_include_directories(pc_codec_portable PUBLIC ${PC_SOURCE_DIR} ${PC_INCLUDE_DIR})
target_link_libraries(pc_codec_portable PUBLIC pc_heap pc_platform)
foreach(name diag_codec_test diag_codec_diff_test framescan_test)
    string(REGEX REPLACE "^(diag_codec|framescan)_" "\\1_portable_" portable ${name})
    pc_wants_test(${portable} wanted)
    if(NOT wanted)
        continue()
    endif()
    add_executable(${portable} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
    target_link_libraries(${portable} PRIVATE pc_codec_portable pc_testsupport GTest::gtest_main)
    gtest_discover_tests(${portable}
        TEST_PREFIX "portable."
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
        DISCOVERY_TIMEOUT 120
        PROPERTIES TIMEOUT 300)
endforeach()
