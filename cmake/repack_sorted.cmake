# Run by CPack once the packages are made: rewrites the .tar.gz and .zip
# archives with sorted members and fixed time stamps (the .deb generator
# sorts its members itself and honours SOURCE_DATE_EPOCH).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.(tar\\.gz|zip)$")
    execute_process(COMMAND ${CPACK_KELDRO_PYTHON} ${CPACK_KELDRO_REPACK} ${package}
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "could not repack ${package}")
    endif()
  endif()
endforeach()
