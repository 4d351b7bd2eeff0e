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
    else()
        set_target_properties(${target} PROPERTIES
            INSTALL_RPATH "$ORIGIN;$ORIGIN/${PC_PRIVATE_LIBDIR_NAME}")
    endif()
    pc_version_resource(${target} "${description}")
    add_library(ProtocolChannel::${target} ALIAS ${target})
endfunction()
