# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads, which Qt needs) against the
# Windows SDK of scripts/windows-sdk (Qt, OpenSSL, minizip): HELPER_WINDOWS_SDK, from the cache or the
# environment. Host tools (moc, rcc, uic from the SDK; lrelease of the host's Qt) run on Linux, the
# built programs under Wine (scripts/wine-run; cmake/windows.cmake makes it CTest's emulator).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(HELPER_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HELPER_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HELPER_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${HELPER_MINGW_TRIPLET}-windres)

if(NOT HELPER_WINDOWS_SDK)
    set(HELPER_WINDOWS_SDK "$ENV{HELPER_WINDOWS_SDK}")
endif()
if(NOT HELPER_WINDOWS_SDK OR NOT EXISTS "${HELPER_WINDOWS_SDK}/lib/cmake/Qt5/Qt5Config.cmake")
    message(FATAL_ERROR "HELPER_WINDOWS_SDK must name the Windows SDK (scripts/windows-sdk prints it), not '${HELPER_WINDOWS_SDK}'")
endif()
set(HELPER_WINDOWS_SDK "${HELPER_WINDOWS_SDK}" CACHE PATH "The Windows SDK: Qt, OpenSSL and minizip for MinGW-w64")
# Passed on to the try_compile projects, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HELPER_WINDOWS_SDK)

set(CMAKE_FIND_ROOT_PATH "/usr/${HELPER_MINGW_TRIPLET}" "${HELPER_WINDOWS_SDK}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR "${HELPER_WINDOWS_SDK}")

# pkg-config answers for the target: the SDK's files (minizip.pc, written by scripts/windows-sdk) and
# the MinGW packages' (zlib).
set(PKG_CONFIG_EXECUTABLE ${HELPER_MINGW_TRIPLET}-pkg-config CACHE FILEPATH "")
set(ENV{PKG_CONFIG_LIBDIR} "${HELPER_WINDOWS_SDK}/lib/pkgconfig:/usr/${HELPER_MINGW_TRIPLET}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The SDK has no Linguist tools: the host's lrelease makes the same catalogues.
set(Qt5LinguistTools_DIR "/usr/lib/x86_64-linux-gnu/cmake/Qt5LinguistTools" CACHE PATH "")
# Boost.Beast is header-only: the host's headers, seen through a folder that holds nothing else (all
# of /usr/include would put glibc's headers before MinGW's).
set(Boost_DIR "${CMAKE_CURRENT_LIST_DIR}/boost-headers" CACHE PATH "")
