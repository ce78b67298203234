# The Windows release archive, made by the target windows-zip of the Windows
# build (`cmake --build build/windows/mingw --target windows-zip`):
# halvorn-extract-VERSION-windows-x86_64.zip in the build folder, one
# folder of that name in it with
#   halvorn-extract.exe, halvorn-insert.exe,
#   README.md, LICENSE, copyright (the program's own),
#   halvorn-extract.txt, halvorn-insert.txt
#                                the manual pages as plain UTF-8 text,
#   VERSIONS.txt                 the program's, the compiler's and every
#                                linked library's source and version,
#   licenses/SOURCE.copyright    the Debian copyright file of each library
#                                linked into the programs.
# Every file carries the time of the changelog's latest entry and nothing
# of the machine (no owner, no access or change time: zip -X), in the order
# of their names, so that the same sources and libraries pack to the same
# bytes.
# Included from CMakeLists.txt after every library was looked for; reads
# CHD_CODECS_FOUND, LIBDEFLATE_LIBRARY, SPNG_LIBRARY, HALVORN_INSERT_BUILT
# and HALVORN_WINDOWS_DEPS.

# The tools of the archive; without one of them the program builds alone.
find_program(MANDOC_PROGRAM mandoc)
find_program(PERL_PROGRAM perl)
find_program(ZIP_PROGRAM zip)
find_program(DPKG_PARSECHANGELOG_PROGRAM dpkg-parsechangelog)
find_program(DPKG_QUERY_PROGRAM dpkg-query)
foreach(tool MANDOC PERL ZIP DPKG_PARSECHANGELOG DPKG_QUERY)
  if(NOT ${tool}_PROGRAM)
    message(STATUS "Windows release archive: ${tool}_PROGRAM not found, no target windows-zip")
    return()
  endif()
endforeach()

set(WINPKG_DIR ${CMAKE_BINARY_DIR}/windows-package)
file(MAKE_DIRECTORY ${WINPKG_DIR}/licenses)

# The Debian package of a file of the toolchain, and that package's version.
function(winpkg_debian_package file out_name out_version)
  execute_process(COMMAND ${DPKG_QUERY_PROGRAM} -S ${file} OUTPUT_VARIABLE owner
    RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(failed)
    message(FATAL_ERROR "Windows package: no Debian package holds ${file}")
  endif()
  string(REGEX REPLACE ":.*" "" name "${owner}")
  execute_process(COMMAND ${DPKG_QUERY_PROGRAM} -W -f=\${Version} ${name} OUTPUT_VARIABLE version
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out_name} ${name} PARENT_SCOPE)
  set(${out_version} ${version} PARENT_SCOPE)
endfunction()

# The toolchain's own libraries that -static links in: libstdc++ and libgcc
# (GCC's licence with its runtime exception), winpthreads and the C
# runtime's start-up code (mingw-w64), and zlib.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a
  OUTPUT_VARIABLE WINPKG_LIBSTDCXX OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(WINPKG_LIBSTDCXX "${WINPKG_LIBSTDCXX}" REALPATH)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread.a
  OUTPUT_VARIABLE WINPKG_WINPTHREAD OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(WINPKG_WINPTHREAD "${WINPKG_WINPTHREAD}" REALPATH)
get_filename_component(WINPKG_ZLIB "${ZLIB_LIBRARY}" REALPATH)
winpkg_debian_package(${WINPKG_LIBSTDCXX} GXX_PACKAGE GXX_VERSION)
winpkg_debian_package(${WINPKG_WINPTHREAD} MINGW_PACKAGE MINGW_VERSION)
winpkg_debian_package(${WINPKG_ZLIB} ZLIB_PACKAGE ZLIB_VERSION)

# library | Debian package | version | its copyright file | name in licenses/
set(WINPKG_ROWS
  "libstdc++, libgcc|package ${GXX_PACKAGE}|${GXX_VERSION}|/usr/share/doc/${GXX_PACKAGE}/copyright|gcc"
  "winpthreads, C runtime start-up|package ${MINGW_PACKAGE}|${MINGW_VERSION}|/usr/share/doc/${MINGW_PACKAGE}/copyright|mingw-w64"
  "zlib|package ${ZLIB_PACKAGE}|${ZLIB_VERSION}|/usr/share/doc/${ZLIB_PACKAGE}/copyright|zlib")
# The libraries cross-built from their source packages that the programs
# link: the rows of the prefix's versions.txt (source, version, library).
# libcrypto (the manifest's digests) and nlohmann-json (its JSON, headers
# only) are always in; the CHD codecs, libdeflate and libspng (the
# inserter's PNG reader) where they were found.
set(WINPKG_FROM_SOURCE libcrypto nlohmann-json)
if(CHD_CODECS_FOUND)
  list(APPEND WINPKG_FROM_SOURCE libzstd libFLAC)
endif()
if(HALVORN_LIBDEFLATE AND LIBDEFLATE_INCLUDE_DIR AND LIBDEFLATE_LIBRARY)
  list(APPEND WINPKG_FROM_SOURCE libdeflate)
endif()
if(HALVORN_INSERT_BUILT AND SPNG_LIBRARY AND SPNG_INCLUDE_DIR)
  list(APPEND WINPKG_FROM_SOURCE libspng)
endif()
if(WINPKG_FROM_SOURCE)
  file(STRINGS ${HALVORN_WINDOWS_DEPS}/versions.txt WINPKG_BUILT)
  foreach(lib ${WINPKG_FROM_SOURCE})
    set(row "")
    foreach(line ${WINPKG_BUILT})
      string(REPLACE "\t" ";" fields "${line}")
      list(GET fields -1 gives)
      if(gives STREQUAL lib)
        list(GET fields 0 source)
        list(GET fields 1 version)
        set(row "${lib}|source package ${source}|${version}|${HALVORN_WINDOWS_DEPS}/share/doc/${source}/copyright|${source}")
      endif()
    endforeach()
    if(NOT row)
      message(FATAL_ERROR "Windows package: ${HALVORN_WINDOWS_DEPS}/versions.txt names no build of ${lib}")
    endif()
    list(APPEND WINPKG_ROWS "${row}")
  endforeach()
endif()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpfullversion OUTPUT_VARIABLE WINPKG_GCC
  OUTPUT_STRIP_TRAILING_WHITESPACE)
string(CONCAT WINPKG_VERSIONS
  "halvorn-extract ${PROJECT_VERSION} for 64-bit Windows (x86_64)\n\n"
  "Compiled by ${CMAKE_CXX_COMPILER} (GCC ${WINPKG_GCC}) of Debian 12 (bookworm)\n"
  "and linked statically with these libraries: the Debian package of the\n"
  "toolchain that holds it or the source package that it was built from,\n"
  "its version, and its licence, the Debian copyright file named.\n\n")
set(WINPKG_LICENSES)
foreach(row ${WINPKG_ROWS})
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 lib)
  list(GET f 1 package)
  list(GET f 2 version)
  list(GET f 3 copyright)
  list(GET f 4 name)
  if(NOT EXISTS ${copyright})
    message(FATAL_ERROR "Windows package: no copyright file ${copyright} for ${lib}")
  endif()
  configure_file(${copyright} ${WINPKG_DIR}/licenses/${name}.copyright COPYONLY)
  list(APPEND WINPKG_LICENSES ${WINPKG_DIR}/licenses/${name}.copyright)
  string(APPEND WINPKG_VERSIONS "  ${lib}\n    ${package} ${version}\n    licenses/${name}.copyright\n")
endforeach()
if(NOT CHD_CODECS_FOUND)
  string(APPEND WINPKG_VERSIONS "\nBuilt without libzstd and libFLAC: CHD images read are cdzl, cdlz and\n"
    "uncompressed ones only.\n")
endif()
if(HALVORN_INSERT_BUILT AND NOT "libspng" IN_LIST WINPKG_FROM_SOURCE)
  string(APPEND WINPKG_VERSIONS "\nBuilt without libspng: halvorn-insert reads BMP files only.\n")
endif()
file(WRITE ${WINPKG_DIR}/VERSIONS.txt "${WINPKG_VERSIONS}")

# The manual pages as text: mandoc's UTF-8 rendering without the
# overstrikes of bold and underlined words.
set(WINPKG_PROGRAMS halvorn-extract)
if(HALVORN_INSERT_BUILT)
  list(APPEND WINPKG_PROGRAMS halvorn-insert)
endif()
set(WINPKG_MANUALS)
foreach(program ${WINPKG_PROGRAMS})
  add_custom_command(OUTPUT ${WINPKG_DIR}/${program}.txt
    COMMAND ${MANDOC_PROGRAM} -Tutf8 -Owidth=78 ${CMAKE_SOURCE_DIR}/docs/${program}.1
      | ${PERL_PROGRAM} -pe "s/.\\x08//g" > ${WINPKG_DIR}/${program}.txt
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/${program}.1 VERBATIM)
  list(APPEND WINPKG_MANUALS ${WINPKG_DIR}/${program}.txt)
endforeach()
add_custom_target(halvorn-manual-text ALL DEPENDS ${WINPKG_MANUALS})

# Folders as the files are, whatever the umask of the machine.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS ${WINPKG_PROGRAMS} RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/docs/copyright
  ${WINPKG_MANUALS} ${WINPKG_DIR}/VERSIONS.txt DESTINATION .)
install(FILES ${WINPKG_LICENSES} DESTINATION licenses)

# One time for every file and folder: the changelog's latest entry.
execute_process(COMMAND ${DPKG_PARSECHANGELOG_PROGRAM} -l ${CMAKE_SOURCE_DIR}/docs/changelog -S Timestamp
  OUTPUT_VARIABLE WINPKG_TIME RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(failed OR NOT WINPKG_TIME MATCHES "^[0-9]+$")
  message(FATAL_ERROR "Windows package: dpkg-parsechangelog gave no time for docs/changelog")
endif()
set(WINPKG_NAME halvorn-extract-${PROJECT_VERSION}-windows-x86_64)
add_custom_target(windows-zip
  COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DNAME=${WINPKG_NAME} -DTIME=${WINPKG_TIME}
    -DZIP=${ZIP_PROGRAM} -P ${CMAKE_SOURCE_DIR}/cmake/windows-zip.cmake
  DEPENDS ${WINPKG_PROGRAMS} halvorn-manual-text VERBATIM)
