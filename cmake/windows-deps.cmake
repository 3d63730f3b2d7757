# Serves find_package() for the cross build, where Debian's packages exist only for the build
# machine. Loaded through CMAKE_PROJECT_TOP_LEVEL_INCLUDES by the windows preset, so the
# components' CMake files stay the same for every platform.
#
# - nlohmann_json: header-only; its headers are exposed through a directory of their own, since
#   putting /usr/include on the cross compiler's path would mix glibc headers into the build.
# - GTest: built from Debian's googletest sources (/usr/src/googletest). GTest::gtest_main
#   provides wmain, because -municode programs enter there.

set(ARDENTIS_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "googletest sources for the cross build")

function(ardentis_provide_nlohmann_json)
    if(TARGET nlohmann_json::nlohmann_json)
        return()
    endif()
    set(include ${CMAKE_BINARY_DIR}/_deps/nlohmann_json/include)
    if(NOT EXISTS /usr/include/nlohmann/json.hpp)
        message(FATAL_ERROR "nlohmann/json.hpp not found; install nlohmann-json3-dev (tools/setup.sh)")
    endif()
    file(MAKE_DIRECTORY ${include})
    file(CREATE_LINK /usr/include/nlohmann ${include}/nlohmann SYMBOLIC)
    add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
    target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${include})
endfunction()

function(ardentis_provide_gtest)
    if(TARGET GTest::gtest)
        return()
    endif()
    set(gtest ${ARDENTIS_GOOGLETEST_SOURCE}/googletest)
    set(gmock ${ARDENTIS_GOOGLETEST_SOURCE}/googlemock)
    if(NOT EXISTS ${gtest}/src/gtest-all.cc)
        message(FATAL_ERROR "googletest sources not found in ${ARDENTIS_GOOGLETEST_SOURCE}; "
                            "install libgtest-dev (tools/setup.sh)")
    endif()
    # Third-party code: built as it is, without the project's warning flags.
    add_library(ardentis_gtest STATIC ${gtest}/src/gtest-all.cc)
    target_include_directories(ardentis_gtest SYSTEM PUBLIC ${gtest}/include PRIVATE ${gtest})
    # gmock only when a test links it.
    add_library(ardentis_gmock STATIC EXCLUDE_FROM_ALL ${gmock}/src/gmock-all.cc)
    target_include_directories(ardentis_gmock SYSTEM PUBLIC ${gmock}/include PRIVATE ${gmock})
    target_link_libraries(ardentis_gmock PUBLIC ardentis_gtest)
    add_library(ardentis_gtest_main STATIC ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gtest_wmain.cpp)
    target_link_libraries(ardentis_gtest_main PUBLIC ardentis_gtest)
    add_library(ardentis_gmock_main STATIC EXCLUDE_FROM_ALL
                ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gtest_wmain.cpp)
    target_link_libraries(ardentis_gmock_main PUBLIC ardentis_gmock)
    foreach(target ardentis_gtest ardentis_gmock ardentis_gtest_main ardentis_gmock_main)
        set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS -w)
    endforeach()
    add_library(GTest::gtest ALIAS ardentis_gtest)
    add_library(GTest::gtest_main ALIAS ardentis_gtest_main)
    add_library(GTest::gmock ALIAS ardentis_gmock)
    add_library(GTest::gmock_main ALIAS ardentis_gmock_main)
    add_library(GTest::GTest ALIAS ardentis_gtest)
    add_library(GTest::Main ALIAS ardentis_gtest_main)
endfunction()

macro(ardentis_windows_find_package method package)
    if("${package}" STREQUAL "nlohmann_json")
        ardentis_provide_nlohmann_json()
        set(nlohmann_json_FOUND TRUE)
    elseif("${package}" STREQUAL "GTest")
        ardentis_provide_gtest()
        set(GTest_FOUND TRUE)
        set(GTEST_FOUND TRUE)
    else()
        # Anything else goes through the normal search inside the MinGW root.
        find_package(${package} ${ARGN} BYPASS_PROVIDER)
    endif()
endmacro()

cmake_language(SET_DEPENDENCY_PROVIDER ardentis_windows_find_package SUPPORTED_METHODS FIND_PACKAGE)
