# The device simulator and pchan: the simulator's wire code against the independent
# vectors, and pchan run as a subprocess against `pchan sim`.
if(TARGET pchan)
    pc_add_test(devsim_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/devsim_test.cpp
        LIBS devsim)
    if(WIN32)
        set(pc_child_backend childprocess_win32.cpp)
    else()
        set(pc_child_backend childprocess_posix.cpp)
    endif()
    pc_add_test(pchan_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/pchan_test.cpp
                ${CMAKE_CURRENT_LIST_DIR}/tools/childprocess.cpp
                ${CMAKE_CURRENT_LIST_DIR}/tools/${pc_child_backend}
        LIBS pc_platform)
    target_include_directories(pchan_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tools)
    pc_use_header_only(pchan_test nlohmann/json.hpp)
    add_dependencies(pchan_test pchan)
endif()
