# pc_platform_sources(<var> <dir>): every .cpp of <dir>, without the other platform's
# backends (foo_win32.cpp / foo_posix.cpp).
function(pc_platform_sources out dir)
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(WIN32)
        list(FILTER srcs EXCLUDE REGEX "_posix\\.cpp$")
    else()
        list(FILTER srcs EXCLUDE REGEX "_win32\\.cpp$")
    endif()
    set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# pc_export_only(<target> <map file>): on ELF platforms, export only the names the
# version script lists (the DLL exports the same names through PROTOCHAN_API).
function(pc_export_only target map)
    if(NOT WIN32 AND NOT APPLE)
        target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
    endif()
endfunction()
