# What the Windows build adds (included by the top-level CMakeLists.txt when building for Windows):
# the GUI entry point, and the DLLs and platform plugins beside the executable, where Windows looks for
# them first: Qt's and OpenSSL's from the SDK, the MinGW runtime from Debian's MinGW packages.

# The Windows GUI entry point (WinMain, through Qt's qtmain): no console window at log-on.
set_target_properties(kestrovia-helper PROPERTIES WIN32_EXECUTABLE ON)
if(TARGET kestrovia-helper-testkey)
    set_target_properties(kestrovia-helper-testkey PROPERTIES WIN32_EXECUTABLE ON)
endif()

set(HELPER_WINDOWS_DLLS
    "${HELPER_WINDOWS_SDK}/bin/Qt5Core.dll"
    "${HELPER_WINDOWS_SDK}/bin/Qt5Gui.dll"
    "${HELPER_WINDOWS_SDK}/bin/Qt5Widgets.dll"
    "${HELPER_WINDOWS_SDK}/bin/Qt5Network.dll"
    "${HELPER_WINDOWS_SDK}/bin/libssl-3-x64.dll"
    "${HELPER_WINDOWS_SDK}/bin/libcrypto-3-x64.dll")
# The compiler's own runtime, wherever this compiler keeps it.
foreach(runtime libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll zlib1.dll)
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${runtime}
                    OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${runtime_path}" OR NOT EXISTS "${runtime_path}")
        find_file(runtime_path_${runtime} ${runtime} PATHS "/usr/${HELPER_MINGW_TRIPLET}/lib" NO_DEFAULT_PATH
                  NO_CMAKE_FIND_ROOT_PATH)
        set(runtime_path "${runtime_path_${runtime}}")
    endif()
    if(NOT EXISTS "${runtime_path}")
        message(FATAL_ERROR "The MinGW runtime ${runtime} was not found (scripts/install-deps windows)")
    endif()
    list(APPEND HELPER_WINDOWS_DLLS "${runtime_path}")
endforeach()
set(HELPER_WINDOWS_PLUGINS
    "${HELPER_WINDOWS_SDK}/plugins/platforms/qwindows.dll"
    "${HELPER_WINDOWS_SDK}/plugins/platforms/qoffscreen.dll")
set(HELPER_WINDOWS_DLLS "${HELPER_WINDOWS_DLLS}" CACHE INTERNAL "")
add_custom_target(helper_windows_runtime ALL
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${HELPER_WINDOWS_DLLS} "${CMAKE_BINARY_DIR}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/platforms"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${HELPER_WINDOWS_PLUGINS} "${CMAKE_BINARY_DIR}/platforms"
    COMMENT "Copying the Qt, OpenSSL and MinGW DLLs and the platform plugins to ${CMAKE_BINARY_DIR}"
    VERBATIM)
add_dependencies(kestrovia-helper helper_windows_runtime)


# CTest runs the Windows programs under Wine, with the DLLs of this folder (scripts/wine-run).
set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/wine-run;${CMAKE_BINARY_DIR}")

# The per-user installer (scripts/package-windows): an MSI made with wixl.
set(HELPER_MSI_INSTALLER "${CMAKE_BINARY_DIR}/kestrovia-helper_${HELPER_VERSION}-${HELPER_BUILD_NUMBER}_x64.msi")
file(GLOB_RECURSE helper_www_files CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/www/*")
# helper_add_msi(<target> <output> <executable target>): the files of this build folder with the
# executable of the target as kestrovia-helper.exe.
function(helper_add_msi target output executable)
    add_custom_command(OUTPUT "${output}"
        COMMAND "${PROJECT_SOURCE_DIR}/resources/windows/make-msi" "${output}" "$<TARGET_FILE:${executable}>"
                "${CMAKE_BINARY_DIR}" "${PROJECT_SOURCE_DIR}/www" "${HELPER_VERSION}"
                "Kestrovia Helper ${HELPER_VERSION} (build ${HELPER_BUILD_NUMBER})"
        DEPENDS ${executable} helper_windows_runtime ${helper_www_files}
                "${PROJECT_SOURCE_DIR}/resources/windows/make-msi" "${PROJECT_SOURCE_DIR}/resources/windows/kestrovia-helper.wxs"
        COMMENT "Making the per-user installer ${output}"
        VERBATIM)
    add_custom_target(${target} DEPENDS "${output}")
endfunction()
helper_add_msi(msi-installer "${HELPER_MSI_INSTALLER}" kestrovia-helper)
