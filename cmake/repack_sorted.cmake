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
