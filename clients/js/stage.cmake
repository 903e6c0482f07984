# Lays the package's sources into the build folder (cmake -P; SOURCE, STAGE and VERSION given),
# versioned with the helper: package.json, its lock file and src/version.ts. Files that did not
# change keep their time stamps, so that nothing after them runs again.
foreach(file tsconfig.json README.md)
    configure_file("${SOURCE}/${file}" "${STAGE}/${file}" COPYONLY)
endforeach()
file(GLOB sources RELATIVE "${SOURCE}/src" "${SOURCE}/src/*.ts")
foreach(file ${sources})
    if(NOT file STREQUAL "version.ts")
        configure_file("${SOURCE}/src/${file}" "${STAGE}/src/${file}" COPYONLY)
    endif()
endforeach()
file(WRITE "${STAGE}/version.ts.new"
    "// The helper's version, written here by the build (the package is versioned with the helper).\n"
    "export const clientVersion = '${VERSION}';\n")
configure_file("${STAGE}/version.ts.new" "${STAGE}/src/version.ts" COPYONLY)

file(READ "${SOURCE}/package.json" package)
# Its one "version" key; the JSON commands would reorder the keys of a file that is published.
string(REGEX REPLACE "\"version\": \"[^\"]*\"" "\"version\": \"${VERSION}\"" package "${package}")
file(WRITE "${STAGE}/package.json.new" "${package}")
configure_file("${STAGE}/package.json.new" "${STAGE}/package.json" COPYONLY)
file(READ "${SOURCE}/package-lock.json" lock)
string(JSON lock SET "${lock}" version "\"${VERSION}\"")
string(JSON lock SET "${lock}" packages "" version "\"${VERSION}\"")
file(WRITE "${STAGE}/package-lock.json.new" "${lock}\n")
configure_file("${STAGE}/package-lock.json.new" "${STAGE}/package-lock.json" COPYONLY)
