# SPDX-License-Identifier: Apache-2.0
# The installed package as a client meets it: this build installed into a scratch prefix,
# every example built against it with find_package and with pkg-config, then run. The
# codec example needs no device; the others run against PC_DEVICE_SIMULATOR when it is
# set (see install/run_example.sh for what it must do) and are skipped otherwise. The
# Windows zip's consumer is built and run by `make package`.
if(NOT WIN32)
    # The build's own simulator by default: pchan sim.
    set(pc_default_simulator "")
    if(TARGET pchan)
        set(pc_default_simulator "$<TARGET_FILE:pchan> sim")
    endif()
    set(PC_DEVICE_SIMULATOR "${pc_default_simulator}" CACHE STRING
        "Device simulator command for the install tests' examples (empty: they are skipped)")
    set(pc_consume_dir ${CMAKE_CURRENT_BINARY_DIR}/install_consume)
    # example | link it needs | simulator arguments
    set(pc_consume_examples
        "codec_alone|none|"
        "diag_request|tcp|--protocol diag --tcp 0"
        "bm_crc|tcp|--protocol bm --crc --tcp 0"
        "serial_port|serial|--protocol diag --pty"
        "observer|tcp|--protocol diag --unsolicited 100 --tcp 0"
        "stacked_channel|tcp|--protocol diag --tcp 0")
    set(pc_consume_names)
    foreach(entry ${pc_consume_examples})
        string(REGEX MATCH "^[^|]*" name "${entry}")
        list(APPEND pc_consume_names ${name})
    endforeach()

    add_test(NAME install.consume
        COMMAND ${CMAKE_CURRENT_LIST_DIR}/install/consume.sh --install ${CMAKE_BINARY_DIR}
                ${PROJECT_SOURCE_DIR}/examples ${pc_consume_dir} ${CMAKE_CXX_COMPILER}
                "${CMAKE_CXX_FLAGS}" "${CMAKE_EXE_LINKER_FLAGS}" ${pc_consume_names})
    set_tests_properties(install.consume PROPERTIES
        FIXTURES_SETUP pc_installed TIMEOUT 300)

    foreach(entry ${pc_consume_examples})
        string(REPLACE "|" ";" parts "${entry}")
        list(GET parts 0 name)
        list(GET parts 1 link)
        list(GET parts 2 sim_args)
        separate_arguments(sim_args UNIX_COMMAND "${sim_args}")
        foreach(how cmake pkgconfig)
            add_test(NAME install.run.${name}.${how}
                COMMAND ${CMAKE_CURRENT_LIST_DIR}/install/run_example.sh
                        ${pc_consume_dir}/${how}/${name} ${link} ${sim_args})
            set_tests_properties(install.run.${name}.${how} PROPERTIES
                FIXTURES_REQUIRED pc_installed
                SKIP_RETURN_CODE 77
                TIMEOUT 60
                ENVIRONMENT "PC_DEVICE_SIMULATOR=${PC_DEVICE_SIMULATOR}")
        endforeach()
    endforeach()
endif()
