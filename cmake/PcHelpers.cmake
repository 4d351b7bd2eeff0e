# SPDX-License-Identifier: Apache-2.0
# pc_export_only(<target> <map file>): on ELF platforms, export only the names the
# version script lists (the DLL exports the same names through PROTOCHAN_API).
function(pc_export_only target map)
    if(NOT WIN32 AND NOT APPLE)
        target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
    endif()
endfunction()

# pc_version_resource(<target> <description>): on Windows, a version resource in the module
# (FILEVERSION and the version strings from the public version header).
function(pc_version_resource target description)
    if(NOT WIN32)
        return()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
        set(PC_RC_FILETYPE VFT_APP)
        set(PC_RC_FILE ${target}.exe)
    else()
        set(PC_RC_FILETYPE VFT_DLL)
        set(PC_RC_FILE ${target}.dll)
    endif()
    set(PC_RC_NAME ${target})
    set(PC_RC_DESCRIPTION "${description}")
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
    # windres finds the version header through the target's own include path.
    set_property(SOURCE ${rc} TARGET_DIRECTORY ${target} APPEND PROPERTY INCLUDE_DIRECTORIES
                 ${PC_INCLUDE_DIR})
    # windres's includes are not scanned: a new version must still make the resource again.
    set_property(SOURCE ${rc} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS
                 ${PC_INCLUDE_DIR}/protochan_version.h)
endfunction()

# pc_msvc_import_library(<target>): beside the MinGW import library (lib<target>.dll.a), the
# one that Microsoft's linker takes, <target>.lib in the build's lib/ (the target's property
# PC_MSVC_IMPORT_LIBRARY names it). The linker writes the DLL's exports to a .def file as it
# links, and llvm-dlltool makes the library from that, so it lists what the DLL exports.
function(pc_msvc_import_library target)
    find_program(PC_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
    if(NOT PC_LLVM_DLLTOOL)
        message(WARNING "llvm-dlltool is missing (.ci/install-deps.sh windows): no ${target}.lib")
        return()
    endif()
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(machine i386:x86-64)
    else()
        set(machine i386)
    endif()
    set(def ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${target}.def)
    set(lib ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${target}.lib)
    target_link_options(${target} PRIVATE "LINKER:--output-def,${def}")
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${PC_LLVM_DLLTOOL} -m ${machine} -d ${def} -D $<TARGET_FILE_NAME:${target}>
                -l ${lib}
        BYPRODUCTS ${def} ${lib}
        VERBATIM)
    set_target_properties(${target} PROPERTIES PC_MSVC_IMPORT_LIBRARY ${lib})
    install(FILES ${lib} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endfunction()

# pc_shared_library(<target> <description>): what every shared library of ours carries:
# VERSION and SOVERSION (the SONAME follows the major version), the Windows version
# resource and DLL name without "lib", the RUNPATH of the installed library (its own
# directory and the private one of the thread-message registry), and the name that
# clients use, ProtocolChannel::<target>.
function(pc_shared_library target description)
    set_target_properties(${target} PROPERTIES
        VERSION ${PROJECT_VERSION}
        SOVERSION ${PROJECT_VERSION_MAJOR})
    if(WIN32)
        set_target_properties(${target} PROPERTIES PREFIX "")
        pc_msvc_import_library(${target})
    else()
        set_target_properties(${target} PROPERTIES
            INSTALL_RPATH "$ORIGIN;$ORIGIN/${PC_PRIVATE_LIBDIR_NAME}")
    endif()
    pc_version_resource(${target} "${description}")
    add_library(ProtocolChannel::${target} ALIAS ${target})
endfunction()
