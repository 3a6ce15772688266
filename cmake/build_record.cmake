cmake_minimum_required(VERSION 3.25)

# Run at every build (cmake -P): writes into OUT_DIR
# - keldro-VERSION-TARGET.buildinfo, the record of the exact Debian packages
#   (with their versions and source packages) of the compiler, the binutils,
#   the C library and the C++ runtime this build used, so that anyone can
#   install the same versions and rebuild the release byte for byte;
# - the third-party notices of the libraries linked into the program, naming
#   the C library's exact source (its licence, the LGPL, asks for that);
# - on Linux, the Debian copyright file (machine-readable format);
# - on Windows, LICENSE.txt: the licence with CR LF line ends.
# Each file is replaced only when its text changed.
#   -DCXX= -DLINKER= -DTARGET= -DVERSION= -DSOURCE_DIR= -DOUT_DIR= -DWINDOWS=ON|OFF
#   -DWEB=ON|OFF (the browser page: only the record)

# The Debian package holding `path` (a file, or a program found on PATH),
# or "" when it cannot be told (no dpkg, or a file no package installed).
function(package_of path out)
  set(${out} "" PARENT_SCOPE)
  if(NOT IS_ABSOLUTE "${path}")
    find_program(found_${path} "${path}")
    set(path "${found_${path}}")
  endif()
  if(NOT path OR NOT EXISTS "${path}")
    return()
  endif()
  file(REAL_PATH "${path}" real)
  # dpkg knows some files by their name before /usr was merged.
  string(REGEX REPLACE "^/usr/" "/" unmerged "${real}")
  foreach(candidate IN ITEMS "${real}" "${unmerged}")
    execute_process(COMMAND dpkg-query -S "${candidate}" OUTPUT_VARIABLE owner
                    RESULT_VARIABLE status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(status EQUAL 0 AND owner MATCHES "^([^:, ]+)")
      set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# "version<TAB>source package<TAB>source version" of an installed package.
function(describe package out)
  # One line per instance: a package installed for two architectures
  # (zlib1g and zlib1g:i386, say) would otherwise run its two together.
  execute_process(COMMAND dpkg-query -W "-f=\${Version}\t\${source:Package}\t\${source:Version}\n"
                          "${package}"
                  OUTPUT_VARIABLE line RESULT_VARIABLE status ERROR_QUIET)
  string(REGEX REPLACE "\n.*" "" line "${line}")
  if(NOT status EQUAL 0 OR line STREQUAL "")
    set(line "unknown\tunknown\tunknown")
  endif()
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

function(compiler_says out)
  execute_process(COMMAND "${CXX}" ${ARGN} OUTPUT_VARIABLE said
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(${out} "${said}" PARENT_SCOPE)
endfunction()

# What went into the program, by role: the file that shows which package
# supplied it.
compiler_says(cc1plus -print-prog-name=cc1plus)
compiler_says(assembler -print-prog-name=as)
compiler_says(libstdcxx -print-file-name=libstdc++.a)
compiler_says(libgcc -print-libgcc-file-name)
if(WEB)
  # Emscripten drives Debian's clang, lld and binaryen, and links its own
  # prebuilt C and C++ libraries (musl-based libc, libc++, libc++abi).
  set(roles "C++ compiler|${CXX}" "C++ compiler proper|clang-14" "linker|wasm-ld-14"
      "WebAssembly optimiser|wasm-opt"
      "C runtime (Emscripten's libc, libc++)|/usr/share/emscripten/cache/sysroot/lib/wasm32-emscripten/libc.a"
      "JavaScript parser of the optimiser|/usr/share/nodejs/acorn/package.json")
elseif(WINDOWS)
  compiler_says(libc -print-file-name=libmsvcrt.a)
  compiler_says(winpthreads -print-file-name=libwinpthread.a)
  set(roles "C++ compiler|${CXX}" "C++ compiler proper|${cc1plus}" "assembler|${assembler}"
      "linker|${LINKER}" "C runtime (MinGW-w64)|${libc}" "winpthreads|${winpthreads}"
      "C++ library|${libstdcxx}" "compiler runtime|${libgcc}")
else()
  compiler_says(libc -print-file-name=libc.a)
  set(roles "C++ compiler|${CXX}" "C++ compiler proper|${cc1plus}" "assembler|${assembler}"
      "linker|${LINKER}" "C library|${libc}" "C++ library|${libstdcxx}"
      "compiler runtime|${libgcc}")
endif()

# The tools that make the release files around the program: CPack writes
# the archives, and Python's zlib compresses what tools/repack_sorted.py
# rewrites (a zlib of another version may choose other bytes).
find_library(keldro_zlib NAMES libz.so.1 z PATHS /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
list(APPEND roles "packager (CMake, CPack)|${CMAKE_COMMAND}")
if(keldro_zlib)
  list(APPEND roles "compressor (zlib)|${keldro_zlib}")
endif()

set(table "")
set(install_line "")
set(seen "")
foreach(role_file IN LISTS roles)
  string(REPLACE "|" ";" pair "${role_file}")
  list(GET pair 0 role)
  list(GET pair 1 file)
  package_of("${file}" package)
  if(NOT package)
    set(package "unknown")
    set(details "unknown\tunknown\tunknown")
  else()
    describe(${package} details)
  endif()
  string(REPLACE "\t" ";" details "${details}")
  list(GET details 0 version)
  list(GET details 1 source)
  list(GET details 2 source_version)
  string(APPEND table " ${role}: ${package} ${version} (source ${source} ${source_version})\n")
  if(NOT package STREQUAL "unknown" AND NOT package IN_LIST seen)
    list(APPEND seen ${package})
    string(APPEND install_line " ${package}=${version}")
  endif()
  # The names the notices need.
  if(role MATCHES "^C (library|runtime)")
    set(LIBC_PACKAGE "${package} ${version}")
    set(LIBC_SOURCE "${source} ${source_version}")
    set(LIBC_SOURCE_APT "${source}=${source_version}")
  elseif(role STREQUAL "winpthreads")
    set(WINPTHREADS_PACKAGE "${package} ${version}")
    set(WINPTHREADS_SOURCE "${source} ${source_version}")
  elseif(role STREQUAL "C++ library")
    set(LIBSTDCXX_PACKAGE "${package} ${version}")
    set(LIBSTDCXX_SOURCE "${source} ${source_version}")
  endif()
endforeach()

set(system "unknown")
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release pretty REGEX "^PRETTY_NAME=")
  string(REGEX REPLACE "^PRETTY_NAME=\"?([^\"]*)\"?$" "\\1" system "${pretty}")
endif()

# Writes `text` to OUT_DIR/name unless it holds that already.
function(write_if_changed name text)
  file(WRITE "${OUT_DIR}/${name}.new" "${text}")
  file(COPY_FILE "${OUT_DIR}/${name}.new" "${OUT_DIR}/${name}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT_DIR}/${name}.new")
endfunction()

write_if_changed(keldro-${VERSION}-${TARGET}.buildinfo
"Package: keldro
Version: ${VERSION}
Target: ${TARGET}
Build-System: ${system}
Built-With:
${table}C-Library-Source: ${LIBC_SOURCE}
Install-Same-Versions: apt-get install${install_line}
")

if(WEB)
  return()  # the page ships web/NOTICES.txt and LICENSE as they are
endif()

set(VERSION ${VERSION})
set(TARGET ${TARGET})
file(READ "${SOURCE_DIR}/LICENSE" license)
if(WINDOWS)
  configure_file("${SOURCE_DIR}/dist/notices-windows.txt.in" "${OUT_DIR}/notices.tmp" @ONLY)
  file(READ "${OUT_DIR}/notices.tmp" notices)
  file(REMOVE "${OUT_DIR}/notices.tmp")
  # Notepad before Windows 10 shows a file with LF line ends on one line.
  string(REPLACE "\n" "\r\n" notices "${notices}")
  string(REPLACE "\n" "\r\n" license "${license}")
  write_if_changed(THIRD-PARTY-NOTICES.txt "${notices}")
  write_if_changed(LICENSE.txt "${license}")
else()
  configure_file("${SOURCE_DIR}/dist/notices-linux.txt.in" "${OUT_DIR}/notices.tmp" @ONLY)
  file(READ "${OUT_DIR}/notices.tmp" notices)
  file(REMOVE "${OUT_DIR}/notices.tmp")
  write_if_changed(THIRD-PARTY-NOTICES.txt "${notices}")
  # A licence text in the copyright file: each line indented by one space,
  # an empty line as " .".
  string(REGEX REPLACE "\n$" "" LICENSE_TEXT "${license}")
  string(REPLACE "\n\n" "\n.\n" LICENSE_TEXT "${LICENSE_TEXT}")
  string(REPLACE "\n" "\n " LICENSE_TEXT " ${LICENSE_TEXT}")
  configure_file("${SOURCE_DIR}/dist/copyright.in" "${OUT_DIR}/copyright.tmp" @ONLY)
  file(READ "${OUT_DIR}/copyright.tmp" copyright)
  file(REMOVE "${OUT_DIR}/copyright.tmp")
  write_if_changed(copyright "${copyright}")
endif()
