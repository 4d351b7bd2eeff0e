# SPDX-License-Identifier: Apache-2.0
# The shared libraries export exactly their entry points, and by plain names: the DLLs'
# export tables and the .so files' dynamic symbols are checked against the same lists.
set(pc_protochan_exports CreateDiagChannel ReleaseDiagChannel CreateDiagPackage
    ReleaseDiagPackage CreateBmChannel ReleaseBmChannel CreateBmPackage ReleaseBmPackage)
set(pc_commchan_exports CreateChannel ReleaseChannel)
foreach(module protochan commchan)
    add_test(NAME exports_${module}
        COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${module}>
                "-DEXPECTED=${pc_${module}_exports}" -DNM=${CMAKE_NM} -DOBJDUMP=${CMAKE_OBJDUMP}
                -P ${PROJECT_SOURCE_DIR}/cmake/check-exports.cmake)
endforeach()
