# SPDX-License-Identifier: Apache-2.0
pc_add_test(abi_test SOURCES abi_test.cpp LIBS pc_codec pc_core)
pc_add_test(packagebuffer_test SOURCES packagebuffer_test.cpp LIBS pc_heap)

# Each public header compiles on its own.
set(header_tus)
foreach(header ${PC_PUBLIC_HEADERS})
    get_filename_component(name ${header} NAME_WE)
    set(tu ${CMAKE_CURRENT_BINARY_DIR}/header_alone_${name}.cpp)
    file(CONFIGURE OUTPUT ${tu} CONTENT "#include \"${name}.h\"\nint header_alone_${name}() { return 0; }\n")
    list(APPEND header_tus ${tu})
endforeach()
add_library(pc_header_alone OBJECT ${header_tus})
target_include_directories(pc_header_alone PRIVATE ${PC_INCLUDE_DIR})
pc_add_test(factories_oom_test SOURCES factories_oom_test.cpp LIBS pc_diagbm)
