# Run by CPack once the package's files are staged: compresses the manual
# page as Debian keeps it, with no name or time stamp in the gzip header.
file(GLOB_RECURSE pages ${CPACK_TEMPORARY_DIRECTORY}/keldro.1)
if(NOT pages)
  message(FATAL_ERROR "no manual page staged under ${CPACK_TEMPORARY_DIRECTORY}")
endif()
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not compress ${page}")
  endif()
endforeach()
