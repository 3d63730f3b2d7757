# Serves find_package() for the cross build, where Debian's packages exist only for the build
# machine. Loaded through CMAKE_PROJECT_TOP_LEVEL_INCLUDES by the windows preset, so the
# components' CMake files stay the same for every platform.
#
# - nlohmann_json: header-only; its headers are exposed through a directory of their own, since
#   putting /usr/include on the cross compiler's path would mix glibc headers into the build.
# - GTest: built from Debian's googletest sources (/usr/src/googletest). GTest::gtest_main
#   provides wmain, because -municode programs enter there.
# - WebView2: the NuGet SDK that tools/setup.sh unpacks into build/deps (headers, and the loader
#   DLL that ships beside the program), or any unpacked copy named by ARDENTIS_WEBVIEW2_SDK.
# - BrotliDec: Brotli's decoder, compiled from the sources tools/setup.sh unpacks into build/deps
#   (Debian has no MinGW build of it), or from ARDENTIS_BROTLI_SOURCE.

set(ARDENTIS_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "googletest sources for the cross build")
set(ARDENTIS_WEBVIEW2_SDK ${CMAKE_SOURCE_DIR}/build/deps/webview2-sdk CACHE PATH
    "Unpacked Microsoft.Web.WebView2 NuGet package (build/native/include, build/native/x64)")
set(ARDENTIS_BROTLI_SOURCE ${CMAKE_SOURCE_DIR}/build/deps/brotli CACHE PATH
    "Brotli source tree whose decoder the cross build compiles")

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

function(ardentis_provide_webview2)
    if(TARGET WebView2::headers)
        return()
    endif()
    set(native ${ARDENTIS_WEBVIEW2_SDK}/build/native)
    if(NOT EXISTS ${native}/include/WebView2.h OR NOT EXISTS ${native}/x64/WebView2Loader.dll)
        message(FATAL_ERROR "WebView2 SDK not found in ${ARDENTIS_WEBVIEW2_SDK}: install the .NET "
                            "SDK (dotnet) and run tools/setup.sh, which restores the NuGet package "
                            "Microsoft.Web.WebView2, or set ARDENTIS_WEBVIEW2_SDK to an unpacked copy "
                            "of that package")
    endif()
    # WebView2.h includes the Windows SDK's "EventToken.h", which MinGW-w64 spells in lower case.
    set(shim ${CMAKE_BINARY_DIR}/_deps/webview2/include)
    file(MAKE_DIRECTORY ${shim})
    file(WRITE ${shim}/EventToken.h.tmp "#pragma once\n#include <eventtoken.h>\n")
    file(COPY_FILE ${shim}/EventToken.h.tmp ${shim}/EventToken.h ONLY_IF_DIFFERENT)
    add_library(WebView2::headers INTERFACE IMPORTED GLOBAL)
    target_include_directories(WebView2::headers SYSTEM INTERFACE ${native}/include ${shim})
    set(WebView2_LOADER_DLL ${native}/x64/WebView2Loader.dll CACHE INTERNAL
        "The SDK's loader, shipped beside the program")
    set(WebView2_HEADER ${native}/include/WebView2.h CACHE INTERNAL "The SDK's interfaces")
endfunction()

function(ardentis_provide_brotli_decoder)
    if(TARGET BrotliDec::BrotliDec)
        return()
    endif()
    set(c ${ARDENTIS_BROTLI_SOURCE}/c)
    if(NOT EXISTS ${c}/include/brotli/decode.h)
        message(FATAL_ERROR "Brotli sources not found in ${ARDENTIS_BROTLI_SOURCE}; run tools/setup.sh")
    endif()
    file(GLOB sources ${c}/common/*.c ${c}/dec/*.c)
    # Third-party code: built as it is, without the project's warning flags.
    add_library(ardentis_brotlidec STATIC ${sources})
    target_include_directories(ardentis_brotlidec SYSTEM PUBLIC ${c}/include)
    set_property(TARGET ardentis_brotlidec PROPERTY COMPILE_OPTIONS -w)
    add_library(BrotliDec::BrotliDec ALIAS ardentis_brotlidec)
endfunction()

macro(ardentis_windows_find_package method package)
    if("${package}" STREQUAL "nlohmann_json")
        ardentis_provide_nlohmann_json()
        set(nlohmann_json_FOUND TRUE)
    elseif("${package}" STREQUAL "WebView2")
        ardentis_provide_webview2()
        set(WebView2_FOUND TRUE)
    elseif("${package}" STREQUAL "BrotliDec")
        ardentis_provide_brotli_decoder()
        set(BrotliDec_FOUND TRUE)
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
