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

# bemlo_cc_library(NAME <name> [HDRS <headers...>] [SRCS <sources...>] [DEPS <targets...>]
#                  [TESTS <test sources...>] [SERIAL <test programs...>])
# One library of a folder laid out as bemlo-lib is: HDRS are paths below include/<folder>/ (the folder's
# name with "_" for "-"), SRCS below src/, TESTS below tests/. Its tests are tests/<module>_test.cpp for
# every header <module>.hpp that has one, plus TESTS; each links this library alone, so a test that
# needs more shows a dependency the library does not declare. SERIAL is as for bemlo_add_tests.
#
# The layering is enforced by the build, not left to review:
# - every DEPS entry must be a target declared before this call, so a library depends only on libraries
#   above it in the file and no cycle can be written down;
# - the headers are staged as symbolic links into an include folder of the library's own in the build
#   tree, and the folder's include/ itself is never on an include path: a header or source reaches its
#   own library's headers and those of its DEPS (transitively), and an include of anything else fails
#   with "No such file or directory". Links rather than copies, so an edited header needs no configure.
# bemlo_cc_check_listed() ends the folder: a header, source or test that no library lists fails the
# configure, so a new module cannot be left out of the layering (or out of the build).
function(bemlo_cc_library)
    cmake_parse_arguments(ARG "" "NAME" "HDRS;SRCS;DEPS;TESTS;SERIAL" ${ARGN})
    foreach(dep ${ARG_DEPS})
        if(NOT TARGET ${dep})
            message(FATAL_ERROR "${ARG_NAME} depends on ${dep}, which is not declared before it: a library "
                                "may depend only on libraries declared above it, so that no cycle can form")
        endif()
    endforeach()
    _bemlo_cc_prefix(prefix)
    set(stage ${CMAKE_CURRENT_BINARY_DIR}/include/${ARG_NAME})
    # Rebuilt on every configure: a header that moved to another library must vanish from this one.
    file(REMOVE_RECURSE ${stage})
    set(files)
    set(tests ${ARG_TESTS})
    foreach(header ${ARG_HDRS})
        set(path ${CMAKE_CURRENT_SOURCE_DIR}/include/${prefix}/${header})
        _bemlo_cc_claim(${ARG_NAME} ${path})
        get_filename_component(link_dir ${stage}/${prefix}/${header} DIRECTORY)
        file(MAKE_DIRECTORY ${link_dir})
        file(CREATE_LINK ${path} ${stage}/${prefix}/${header} SYMBOLIC)
        list(APPEND files ${path})
        string(REGEX REPLACE "\\.hpp$" "_test.cpp" test ${header})
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${test})
            list(APPEND tests ${test})
        endif()
    endforeach()
    foreach(source ${ARG_SRCS})
        _bemlo_cc_claim(${ARG_NAME} ${CMAKE_CURRENT_SOURCE_DIR}/src/${source})
        list(APPEND files ${CMAKE_CURRENT_SOURCE_DIR}/src/${source})
    endforeach()
    if(ARG_SRCS)
        add_library(${ARG_NAME} STATIC ${files})
        target_include_directories(${ARG_NAME} PUBLIC ${stage})
        target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
    else()
        add_library(${ARG_NAME} INTERFACE ${files})
        target_include_directories(${ARG_NAME} INTERFACE ${stage})
        target_link_libraries(${ARG_NAME} INTERFACE ${ARG_DEPS})
    endif()

    set(selected)
    foreach(test ${tests})
        _bemlo_cc_claim(${ARG_NAME} ${CMAKE_CURRENT_SOURCE_DIR}/tests/${test})
        string(REPLACE "." "\\." test ${test})
        list(APPEND selected ${test})
    endforeach()
    if(selected)
        list(JOIN selected "|" selected)
        bemlo_add_tests(${CMAKE_CURRENT_SOURCE_DIR}/tests LIBS ${ARG_NAME} SERIAL ${ARG_SERIAL}
                        INCLUDE "^(${selected})$")
    endif()
endfunction()

function(bemlo_cc_check_listed)
    _bemlo_cc_prefix(prefix)
    file(GLOB_RECURSE present CONFIGURE_DEPENDS LIST_DIRECTORIES false
         ${CMAKE_CURRENT_SOURCE_DIR}/include/*.hpp ${CMAKE_CURRENT_SOURCE_DIR}/include/*.h
         ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.hpp
         ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    set(unlisted)
    foreach(path ${present})
        get_property(owner GLOBAL PROPERTY bemlo_cc_owner:${path})
        if(NOT owner)
            file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${path})
            list(APPEND unlisted ${rel})
        endif()
    endforeach()
    if(unlisted)
        list(JOIN unlisted ", " unlisted)
        message(FATAL_ERROR "no library lists ${unlisted}: add each to the HDRS, SRCS or TESTS of the "
                            "bemlo_cc_library it belongs to")
    endif()
endfunction()

# The folder below include/ that holds a folder's headers: bemlo-lib keeps them in include/bemlo_lib/.
function(_bemlo_cc_prefix out)
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    string(REPLACE "-" "_" folder ${folder})
    set(${out} ${folder} PARENT_SCOPE)
endfunction()

# Each file belongs to exactly one library.
function(_bemlo_cc_claim library path)
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${path})
    if(NOT EXISTS ${path})
        message(FATAL_ERROR "${library} lists ${rel}, which does not exist")
    endif()
    get_property(owner GLOBAL PROPERTY bemlo_cc_owner:${path})
    if(owner)
        message(FATAL_ERROR "${library} lists ${rel}, which ${owner} lists already: a file belongs to one library")
    endif()
    set_property(GLOBAL PROPERTY bemlo_cc_owner:${path} ${library})
endfunction()
