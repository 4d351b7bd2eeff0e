# SPDX-License-Identifier: Apache-2.0
# pc_read_version(<header>): the version numbers of the public version header, as
# PC_VERSION (MAJOR.MINOR.PATCH) and PC_VERSION_MAJOR/MINOR/PATCH in the caller's scope.
# The header is where a release changes its version; everything else follows it.
function(pc_read_version header)
    # A new version in the header configures again: the SONAME and package names follow it.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
    file(STRINGS ${header} lines REGEX "^#define PROTOCHAN_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
    foreach(part MAJOR MINOR PATCH)
        if(NOT lines MATCHES "PROTOCHAN_VERSION_${part} ([0-9]+)")
            message(FATAL_ERROR "${header}: no PROTOCHAN_VERSION_${part}")
        endif()
        set(${part} ${CMAKE_MATCH_1})
        set(PC_VERSION_${part} ${CMAKE_MATCH_1} PARENT_SCOPE)
    endforeach()
    set(version ${MAJOR}.${MINOR}.${PATCH})
    if(NOT lines MATCHES "PROTOCHAN_VERSION_STRING \"([^\"]*)\"" OR NOT CMAKE_MATCH_1 STREQUAL version)
        message(FATAL_ERROR "${header}: PROTOCHAN_VERSION_STRING is not \"${version}\"")
    endif()
    set(PC_VERSION ${version} PARENT_SCOPE)
endfunction()
