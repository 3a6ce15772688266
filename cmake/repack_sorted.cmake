# Run by CPack once the packages are made: rewrites the .tar.gz and .zip
# archives with sorted members, fixed modes and time stamps, and the .deb's
# outer ar headers (the .deb generator sorts the files itself and honours
# SOURCE_DATE_EPOCH, but takes the ar members' modes from the umask).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.(tar\\.gz|zip|deb)$")
    execute_process(COMMAND ${CPACK_KELDRO_PYTHON} ${CPACK_KELDRO_REPACK} ${package}
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "could not repack ${package}")
    endif()
  endif()
endforeach()

# Beside the packages (CPACK_PACKAGE_DIRECTORY): the build record, and
# SHA256SUMS of every release file there, sorted by name so that the same
# files give the same bytes. This runs after each generator, while its
# packages are still in CPack's own folder, and the last run sees them all:
# those of earlier generators are in place by then.
get_filename_component(record_name ${CPACK_KELDRO_BUILD_RECORD} NAME)
file(COPY_FILE ${CPACK_KELDRO_BUILD_RECORD} ${CPACK_PACKAGE_DIRECTORY}/${record_name})
set(v ${CPACK_PACKAGE_VERSION})
file(GLOB released ${CPACK_PACKAGE_DIRECTORY}/keldro_${v}_*.deb
     ${CPACK_PACKAGE_DIRECTORY}/keldro-${v}-*.tar.gz ${CPACK_PACKAGE_DIRECTORY}/keldro-${v}-*.zip
     ${CPACK_PACKAGE_DIRECTORY}/keldro-${v}-*.buildinfo)
set(by_name "")
foreach(path IN LISTS released CPACK_PACKAGE_FILES)  # this run's own last: they win
  get_filename_component(name ${path} NAME)
  set(path_of_${name} ${path})
  list(APPEND by_name ${name})
endforeach()
list(REMOVE_DUPLICATES by_name)
list(SORT by_name)
set(sums "")
foreach(name IN LISTS by_name)
  file(SHA256 ${path_of_${name}} hash)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS "${sums}")
