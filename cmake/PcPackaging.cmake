# SPDX-License-Identifier: Apache-2.0
# `make package` (CPack): on Linux the Debian packages
#   libprotochan<MAJOR>   the shared libraries (versioned SONAMEs) and the private
#                         thread-message registry
#   libprotochan-dev      headers, unversioned .so links, CMake package and .pc files
#   protochan-tools       pchan, once it is built
#   python3-protochan     the Python module, when it is built
# and on Windows one zip with the DLLs, import libraries (MinGW's and Microsoft's), headers,
# package files, pchan.exe and the README: -win64 from the x64 build, -win32 from the x86 one.
set(PC_PACKAGE_MAINTAINER "ProtocolChannel team <maintainers@users.noreply.c-seed-a6fb3ebc.example>"
    CACHE STRING "Maintainer named in the packages")
option(PC_PACKAGE_DEBIAN "Install the per-package copyright and changelog that a .deb needs" OFF)

set(CPACK_PACKAGE_NAME protochan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PC_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "ProtocolChannel")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

set(pc_runtime_package libprotochan${PROJECT_VERSION_MAJOR})
set(pc_components runtime development)
if(TARGET pchan)
    list(APPEND pc_components tools)
endif()
if(TARGET protochan_python)
    list(APPEND pc_components python)
endif()
set(CPACK_COMPONENTS_ALL ${pc_components})

set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "ProtocolChannel libraries")
# A description's first line is the package's synopsis.
set(pc_about "ProtocolChannel gives PC tools a packet-level request/response
conversation with phone and modem boards over a serial port or a TCP socket,
in the Diag and BM protocols, each as a channel and as a stand-alone codec.
.")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Diag and BM protocol channels over serial ports and TCP - libraries
${pc_about}
This package holds the protocol library and the lower communication-channel
module.")
set(CPACK_COMPONENT_DEVELOPMENT_DISPLAY_NAME "ProtocolChannel development files")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Diag and BM protocol channels over serial ports and TCP - development files
${pc_about}
This package holds the headers, the CMake package for
find_package(ProtocolChannel) and the pkg-config files.")
set(CPACK_COMPONENT_TOOLS_DISPLAY_NAME "pchan")
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Command-line tool and device simulator for Diag and BM boards
pchan sends Diag and BM requests to a board over a serial port or TCP and
prints the answers, watches what a board sends, decodes captures, and runs a
simulated board for tests without hardware.")
set(CPACK_COMPONENT_PYTHON_DISPLAY_NAME "ProtocolChannel for Python")
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
    "Diag and BM protocol channels over serial ports and TCP - Python 3 module
${pc_about}
This package holds the module for Python 3 (import protochan) and its type
stubs.")

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF) # one zip with every component
    # win64 for x64, win32 for x86, as the two zips lie side by side.
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(CPACK_PACKAGE_FILE_NAME protochan-${PROJECT_VERSION}-win64)
    else()
        set(CPACK_PACKAGE_FILE_NAME protochan-${PROJECT_VERSION}-win32)
    endif()
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
    # The README with the pages it links to, at the same relative places, and the licences.
    install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
                  ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES
            DESTINATION . COMPONENT development)
    install(FILES ${PROJECT_SOURCE_DIR}/docs/API.md ${PROJECT_SOURCE_DIR}/docs/GUIDE.md
                  ${PROJECT_SOURCE_DIR}/docs/LOGGING.md ${PROJECT_SOURCE_DIR}/docs/WIRE.md
            DESTINATION docs COMPONENT development)
    if(TARGET pchan)
        install(FILES ${PROJECT_SOURCE_DIR}/docs/PCHAN.md ${PROJECT_SOURCE_DIR}/docs/WIRESHARK.md
                      ${PROJECT_SOURCE_DIR}/docs/wireshark.png
                DESTINATION docs COMPONENT tools)
    endif()
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
    set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

    set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${pc_runtime_package})
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
    # dpkg-shlibdeps finds the package's own libraries (the registry among them) here.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/bin)
    # shlibs and symbols files for packages built against ours; the ldconfig trigger.
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
    set(pc_control_dir ${PROJECT_BINARY_DIR}/debian/control)
    set(PC_DEB_RUNTIME_PACKAGE ${pc_runtime_package})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/symbols.in ${pc_control_dir}/symbols @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/triggers ${pc_control_dir}/triggers COPYONLY)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
        ${pc_control_dir}/symbols ${pc_control_dir}/triggers)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libprotochan-dev)
    set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)

    set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME protochan-tools)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION comm)
    # Our own libraries have no dependency information yet at this point; the component
    # dependency names them, dpkg-shlibdeps the system's.
    set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)

    # The module is built for one Python minor version, whose ABI its file name carries.
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-protochan)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
    if(TARGET protochan_python)
        math(EXPR pc_python_next "${Python3_VERSION_MINOR} + 1")
        set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
            "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${pc_python_next})")
    endif()

    if(PC_PACKAGE_DEBIAN)
        # Each package carries its copyright file, a compressed changelog and the lintian
        # overrides that say why a tag does not apply.
        string(TIMESTAMP pc_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
        set(pc_changelog_dir ${PROJECT_BINARY_DIR}/debian)
        foreach(component ${pc_components})
            string(TOUPPER ${component} upper)
            set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
            set(PC_DEB_PACKAGE ${package})
            set(PC_DEB_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
            set(PC_DEB_DATE "${pc_changelog_date}")
            set(changelog ${pc_changelog_dir}/${package}/changelog.Debian)
            configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${changelog} @ONLY)
            execute_process(COMMAND gzip -9nf ${changelog} RESULT_VARIABLE rc)
            if(NOT rc EQUAL 0)
                message(FATAL_ERROR "gzip of the ${package} changelog failed")
            endif()
            install(FILES ${changelog}.gz ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
                    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
                    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
                    COMPONENT ${component})
            if(component MATCHES "^(tools|python)$")
                # These binaries carry header-only libraries whose licences ask for their notices.
                install(FILES ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES
                        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
                        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
                        COMPONENT ${component})
            endif()
            set(PC_DEB_EXTRA_OVERRIDES "")
            if(component STREQUAL "runtime")
                # CPack's generated postinst and postrm run ldconfig for libraries under
                # /usr/lib; the trigger above does the same job, so the call is redundant.
                set(PC_DEB_EXTRA_OVERRIDES "# CPack's own postinst and postrm run ldconfig beside the ldconfig trigger;
# the call is redundant, not harmful.
${package}: maintscript-calls-ldconfig [postinst]
${package}: maintscript-calls-ldconfig [postrm]")
            elseif(component STREQUAL "tools")
                set(PC_DEB_EXTRA_OVERRIDES "# pchan documents itself (pchan --help, and each command's --help); it has
# no manual page yet.
${package}: no-manual-page [usr/bin/pchan]")
            endif()
            configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides.in
                           ${pc_changelog_dir}/${package}/overrides/${package} @ONLY)
            install(FILES ${pc_changelog_dir}/${package}/overrides/${package}
                    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
                    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
                    COMPONENT ${component})
        endforeach()
    endif()
endif()

include(CPack)
