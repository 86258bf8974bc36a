# bemlo_add_tests(<dir> LIBS <targets...> [SERIAL <programs...>] [INCLUDE <regex>] [EXCLUDE <regex>]
#                 [ENVIRONMENT <VAR=value>])
# Builds one GoogleTest program per `*_test.cpp` below <dir>, so a module's tests build and fail on
# their own, and registers every case with ctest by name. BEMLO_SOURCE_ROOT and BEMLO_BINARY_ROOT
# reach the tests as macros so they can find python peers and built programs. Programs named under
# SERIAL judge real-time behaviour (pacing, continuity, clock rates) and run with nothing beside them.
# INCLUDE and EXCLUDE select test files by their path below <dir>, so one folder can hold programs
# that link different libraries (the window's tests link Qt); ENVIRONMENT sets one variable for every
# case (the test discovery splits a list of several).
function(bemlo_add_tests dir)
    cmake_parse_arguments(ARG "" "INCLUDE;EXCLUDE" "LIBS;SERIAL;ENVIRONMENT" ${ARGN})
    if(NOT BEMLO_TESTS)
        return()
    endif()
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    foreach(test_source ${tests})
        file(RELATIVE_PATH rel ${dir} ${test_source})
        if((ARG_INCLUDE AND NOT rel MATCHES "${ARG_INCLUDE}") OR (ARG_EXCLUDE AND rel MATCHES "${ARG_EXCLUDE}"))
            continue()
        endif()
        string(REGEX REPLACE "\\.cpp$" "" rel ${rel})
        string(REPLACE "/" "_" rel ${rel})
        get_filename_component(owner ${dir} DIRECTORY)
        get_filename_component(owner ${owner} NAME)
        set(name "${owner}_${rel}")
        string(REPLACE "-" "_" name ${name})
        add_executable(${name} ${test_source})
        target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
        target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
        target_compile_definitions(${name} PRIVATE
            BEMLO_SOURCE_ROOT="${CMAKE_SOURCE_DIR}" BEMLO_BINARY_ROOT="${CMAKE_BINARY_DIR}")
        # Each case runs in a network namespace of its own: ports and multicast groups never collide
        # between cases that ctest runs side by side, and nothing reaches a real interface.
        set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/netns-run)
        set(serial FALSE)
        if(name IN_LIST ARG_SERIAL)
            set(serial TRUE)
        endif()
        set(properties TIMEOUT 300 RUN_SERIAL ${serial})
        if(ARG_ENVIRONMENT)
            list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
        endif()
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
    endforeach()
endfunction()
