# Release packages: a flat zip for each Windows build, a .deb and a .tar.gz
# for each Linux target, a zip of the browser page. Built again from the same commit, in any folder,
# they are the same bytes: time stamps come from SOURCE_DATE_EPOCH (the last
# commit's time unless set: cmake/release_time.cmake), build paths are kept
# out of the program, and archive members are sorted (tools/repack_sorted.py).

find_package(Python3 COMPONENTS Interpreter)
set(CPACK_PACKAGE_NAME keldro)
set(CPACK_PACKAGE_VENDOR "keldro project")
set(CPACK_PACKAGE_CONTACT "keldro project")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "depth-sounder KVL log to depth CSV converter")
set(CPACK_PACKAGE_DESCRIPTION
    "keldro reads a Zelmar depth sounder's KVL log and writes the depth CSV\n"
    "text that Plumora reads beside it, leaving out out-of-range soundings and\n"
    "repeated fixes, and reports how many records it scanned and points it wrote.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_THREADS 1)
# Read when cpack runs, so that the time is the last commit's even when the
# build folder was configured at an earlier one.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/release_time.cmake)
set(CPACK_KELDRO_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/repack_sorted.cmake)
set(CPACK_KELDRO_PYTHON ${Python3_EXECUTABLE})
set(CPACK_KELDRO_REPACK ${PROJECT_SOURCE_DIR}/tools/repack_sorted.py)

if(EMSCRIPTEN)
  # The page: one folder, keldro-<version>-web/, to open or to host.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME keldro-${PROJECT_VERSION}-web)
elseif(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(KELDRO_PACKAGE_ARCH win64)
  else()
    set(KELDRO_PACKAGE_ARCH win32)
  endif()
  set(CPACK_PACKAGE_FILE_NAME keldro-${PROJECT_VERSION}-${KELDRO_PACKAGE_ARCH})
else()
  # Debian's names for the machines we build for.
  set(keldro_deb_arch_x86_64 amd64)
  set(keldro_deb_arch_aarch64 arm64)
  set(keldro_deb_arch_armv6l armhf)  # ARMv6 with VFP: armhf systems run it
  set(keldro_deb_arch_i686 i386)
  set(keldro_deb_arch_s390x s390x)
  set(KELDRO_PACKAGE_ARCH ${keldro_deb_arch_${CMAKE_SYSTEM_PROCESSOR}})
  if(NOT KELDRO_PACKAGE_ARCH)
    set(KELDRO_PACKAGE_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  set(CPACK_GENERATOR "DEB;TGZ")
  set(CPACK_PACKAGE_FILE_NAME keldro-${PROJECT_VERSION}-linux-${KELDRO_PACKAGE_ARCH})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KELDRO_PACKAGE_ARCH})
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "keldro project")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Linked statically: it depends on nothing.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  # Folder modes, and the manual page compressed as Debian keeps it.
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/stage_files.cmake)
endif()

# The build record, the third-party notices and (Linux) the Debian
# copyright file, written at every build from the packages the compiler
# comes from (cmake/build_record.cmake); the packages ship the notices and
# the licence, the record goes beside them.
# The page's zip carries its own notices (web/NOTICES.txt) and the licence.
if(EMSCRIPTEN)
  set(KELDRO_TARGET_NAME web)
elseif(WIN32)
  set(KELDRO_TARGET_NAME ${KELDRO_PACKAGE_ARCH})
else()
  set(KELDRO_TARGET_NAME linux-${KELDRO_PACKAGE_ARCH})
endif()
set(KELDRO_BUILD_RECORD ${PROJECT_BINARY_DIR}/keldro-${PROJECT_VERSION}-${KELDRO_TARGET_NAME}.buildinfo)
set(keldro_record_files ${KELDRO_BUILD_RECORD})
if(EMSCRIPTEN)
elseif(WIN32)
  list(APPEND keldro_record_files ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt
       ${PROJECT_BINARY_DIR}/LICENSE.txt)
else()
  list(APPEND keldro_record_files ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt
       ${PROJECT_BINARY_DIR}/copyright)
endif()
if(EMSCRIPTEN)
  set(keldro_web ON)
else()
  set(keldro_web OFF)
endif()
add_custom_target(keldro_build_record ALL
  COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DLINKER=${CMAKE_LINKER}
          -DTARGET=${KELDRO_TARGET_NAME} -DVERSION=${PROJECT_VERSION}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT_DIR=${PROJECT_BINARY_DIR} -DWINDOWS=${WIN32}
          -DWEB=${keldro_web} -P ${PROJECT_SOURCE_DIR}/cmake/build_record.cmake
  BYPRODUCTS ${keldro_record_files}
  VERBATIM)
set(CPACK_KELDRO_BUILD_RECORD ${KELDRO_BUILD_RECORD})
if(EMSCRIPTEN)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
elseif(WIN32)
  install(FILES ${PROJECT_BINARY_DIR}/LICENSE.txt ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt
          DESTINATION .)
else()
  # The Debian changelog, from CHANGELOG.md.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_command(
    OUTPUT changelog.gz
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/debian_changelog.py
            --version ${PROJECT_VERSION} --maintainer "the keldro authors"
            ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_BINARY_DIR}/changelog.gz
    DEPENDS CHANGELOG.md tools/debian_changelog.py
    VERBATIM)
  add_custom_target(keldro_changelog ALL DEPENDS changelog.gz)
  install(FILES ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt ${PROJECT_BINARY_DIR}/copyright
                ${PROJECT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES dist/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME keldro)
endif()
include(CPack)
