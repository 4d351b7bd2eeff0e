# SPDX-License-Identifier: Apache-2.0
# The MSVC-ABI client (tests/msvc_client): built by clang-cl for Visual Studio's ABI, with no
# C runtime, against the public headers and the .lib import libraries; and the same source
# built with mingw-w64. Both run under Wine against the DLLs and `pchan sim`, from a folder of
# their own with the DLLs and a type_def.def beside them, as a program in the field has them.
if(NOT WIN32 OR NOT TARGET pchan)
    return()
endif()

find_program(PC_CLANG_CL NAMES clang-cl clang-cl-14)
find_program(PC_LLD_LINK NAMES lld-link lld-link-14)
get_target_property(pc_protochan_lib protochan PC_MSVC_IMPORT_LIBRARY)
get_target_property(pc_commchan_lib commchan PC_MSVC_IMPORT_LIBRARY)

set(pc_client_src ${CMAKE_CURRENT_LIST_DIR}/msvc_client)
set(pc_client_dir ${CMAKE_BINARY_DIR}/msvc_client)
set(pc_client_sources ${pc_client_src}/msvc_client.cpp ${pc_client_src}/client_runtime.cpp)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(pc_client_target x86_64-pc-windows-msvc)
    set(pc_client_machine x64)
    set(pc_mingw_entry ClientMain)
else()
    set(pc_client_target i686-pc-windows-msvc)
    set(pc_client_machine x86)
    set(pc_mingw_entry _ClientMain) # GNU ld takes the symbol, lld-link decorates the name
endif()
# What a program in the field finds beside it.
set(pc_client_beside ${pc_client_dir}/protochan.dll ${pc_client_dir}/commchan.dll
    ${pc_client_dir}/type_def.def)
add_custom_command(OUTPUT ${pc_client_beside}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pc_client_dir}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:protochan> $<TARGET_FILE:commchan>
            ${PROJECT_SOURCE_DIR}/tools/pchan/type_def.def ${pc_client_dir}
    DEPENDS protochan commchan ${PROJECT_SOURCE_DIR}/tools/pchan/type_def.def
    VERBATIM)

# pchan.exe is started by the client itself (CreateProcess), so it needs a Windows path.
set(pc_client_args ${PROJECT_SOURCE_DIR}/tests/data $<TARGET_FILE:pchan>)

if(PC_CLANG_CL AND PC_LLD_LINK AND pc_protochan_lib AND pc_commchan_lib)
    set(pc_client_exe ${pc_client_dir}/msvc_client.exe)
    set(pc_client_objs)
    foreach(src ${pc_client_sources})
        get_filename_component(name ${src} NAME_WE)
        set(obj ${CMAKE_CURRENT_BINARY_DIR}/msvc_client/${name}.obj)
        add_custom_command(OUTPUT ${obj}
            COMMAND ${PC_CLANG_CL} --target=${pc_client_target} /nologo /std:c++17 /O2 /W4 /WX
                    /Zl /GS- /GR- /EHs-c- /I${PC_INCLUDE_DIR} /Fo${obj} /c -- ${src}
            DEPENDS ${src} ${pc_client_src}/client_runtime.h ${pc_client_src}/win32_min.h
                    ${PC_PUBLIC_HEADERS}
            VERBATIM)
        list(APPEND pc_client_objs ${obj})
    endforeach()
    # kernel32 and user32 from mingw-w64's import libraries, which lld-link reads too.
    set(pc_mingw_libs ${CMAKE_FIND_ROOT_PATH}/lib/libkernel32.a
        ${CMAKE_FIND_ROOT_PATH}/lib/libuser32.a)
    set(pc_client_link_flags /nologo /subsystem:console /entry:ClientMain
        /nodefaultlib /machine:${pc_client_machine})
    if(pc_client_machine STREQUAL "x86")
        # mingw-w64's x86 import libraries carry no SafeSEH tables.
        list(APPEND pc_client_link_flags /safeseh:no)
    endif()
    add_custom_command(OUTPUT ${pc_client_exe}
        COMMAND ${PC_LLD_LINK} ${pc_client_link_flags} /out:${pc_client_exe} ${pc_client_objs}
                ${pc_protochan_lib} ${pc_commchan_lib} ${pc_mingw_libs}
        DEPENDS ${pc_client_objs} protochan commchan
        VERBATIM)
    add_custom_target(msvc_client ALL DEPENDS ${pc_client_exe} ${pc_client_beside})
    add_dependencies(msvc_client pchan)
    add_test(NAME msvc_client
        COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${pc_client_exe} ${pc_client_args}
        WORKING_DIRECTORY ${pc_client_dir})
    set_tests_properties(msvc_client PROPERTIES TIMEOUT 300)
else()
    message(WARNING "clang-cl, lld-link or llvm-dlltool is missing (.ci/install-deps.sh "
                    "windows): the MSVC-ABI client is not built")
endif()

# The twin: the same source, the same entry point and no C runtime, built by mingw-w64.
add_executable(msvc_client_mingw ${pc_client_sources} ${pc_client_beside})
target_include_directories(msvc_client_mingw PRIVATE ${PC_INCLUDE_DIR})
target_compile_options(msvc_client_mingw PRIVATE -fno-exceptions -fno-rtti -fno-builtin -Werror)
target_link_options(msvc_client_mingw PRIVATE -nostdlib -nostartfiles
                    "LINKER:--entry=${pc_mingw_entry}")
target_link_libraries(msvc_client_mingw PRIVATE protochan commchan kernel32 user32 gcc)
set_target_properties(msvc_client_mingw PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${pc_client_dir})
add_dependencies(msvc_client_mingw pchan)
add_test(NAME msvc_client_mingw COMMAND msvc_client_mingw ${pc_client_args}
         WORKING_DIRECTORY ${pc_client_dir})
set_tests_properties(msvc_client_mingw PROPERTIES TIMEOUT 300)
