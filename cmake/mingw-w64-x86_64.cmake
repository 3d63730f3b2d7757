# Cross build for 64-bit Windows with Debian's MinGW-w64, tests run under Wine.
#
# The -posix compilers are required: the -win32 thread model of GCC 12 has no std::thread.
# Everything is linked statically (libstdc++, libgcc, winpthread) so that a built .exe runs on a
# bare Windows or a fresh Wine prefix without MinGW DLLs beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ARDENTIS_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ARDENTIS_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ARDENTIS_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ARDENTIS_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ARDENTIS_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -municode: every program enters through wmain/wWinMain and sees its command line as UTF-16,
# so arguments outside the ANSI code page (Chinese paths) arrive intact.
set(CMAKE_C_FLAGS_INIT "-municode")
set(CMAKE_CXX_FLAGS_INIT "-municode")
# GCC 12's libstdc++ defines std::type_info::operator== out of line for MinGW, while C++23 makes
# the header's copy inline too, so every static link that compares type_info meets it twice
# (GCC bug 110572, fixed in later GCC releases). Both copies are the same code.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-municode -static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
# A -municode program needs wmain, which CMake's own probe programs lack; compile-only probes
# also avoid running anything under the emulator at configure time.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Headless Wine with a private prefix inside the build tree (see wine-run.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
