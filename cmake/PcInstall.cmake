# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts down, in three components that the packages follow:
#   runtime      the shared libraries (and the private thread-message registry on POSIX)
#   development  headers, import libraries and unversioned .so links, the CMake package
#                files and the pkg-config files
#   tools        pchan (see the end of the top-level CMakeLists)
include(CMakePackageConfigHelpers)

if(WIN32)
    set(pc_lib_permissions)
else()
    # Shared objects are read, not run: no execute bits (Debian's rule, harmless elsewhere).
    set(pc_lib_permissions PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

install(TARGETS protochan commchan
    EXPORT ProtocolChannelTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
        NAMELINK_COMPONENT development ${pc_lib_permissions}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
if(NOT WIN32)
    install(TARGETS pc_threadmsg
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/${PC_PRIVATE_LIBDIR_NAME} COMPONENT runtime
            ${pc_lib_permissions})
endif()

install(FILES ${PC_PUBLIC_HEADERS} DESTINATION ${PC_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT ProtocolChannelTargets
    NAMESPACE ProtocolChannel::
    DESTINATION ${PC_INSTALL_CMAKEDIR}
    COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ProtocolChannelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/ProtocolChannelConfig.cmake
    INSTALL_DESTINATION ${PC_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ProtocolChannelConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ProtocolChannelConfig.cmake
              ${PROJECT_BINARY_DIR}/ProtocolChannelConfigVersion.cmake
    DESTINATION ${PC_INSTALL_CMAKEDIR}
    COMPONENT development)

# pkg-config files find the prefix from their own place, so an installed tree (or the
# unpacked Windows zip) can be moved as a whole.
set(pc_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
cmake_path(RELATIVE_PATH CMAKE_INSTALL_PREFIX BASE_DIRECTORY
           ${CMAKE_INSTALL_PREFIX}/${pc_pkgconfig_dir} OUTPUT_VARIABLE pc_prefix_from_pc)
string(REGEX REPLACE "/$" "" pc_prefix_from_pc "${pc_prefix_from_pc}")
foreach(pc_module protochan commchan)
    if(pc_module STREQUAL "protochan")
        set(PC_PC_DESCRIPTION "Diag and BM request/response channels and codecs over serial ports and TCP")
    else()
        set(PC_PC_DESCRIPTION "Lower communication channels of ProtocolChannel: UART and TCP client")
    endif()
    set(PC_PC_NAME ${pc_module})
    set(PC_PC_PREFIX "\${pcfiledir}/${pc_prefix_from_pc}")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/pkgconfig.pc.in
                   ${PROJECT_BINARY_DIR}/pkgconfig/${pc_module}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc_module}.pc
            DESTINATION ${pc_pkgconfig_dir} COMPONENT development)
endforeach()
