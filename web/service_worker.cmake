# Writes the page's service worker from web/sw.js, with the files it keeps
# and the name of its cache filled in:
#
#   cmake -DPAGE=<the page's folder> -DFILES="<names in it, separated by spaces>"
#         -DTEMPLATE=<web/sw.js> -DOUT=<page/sw.js> -P service_worker.cmake
#
# The cache is named after a SHA-256 of the worker's own source and of every
# file it keeps, names and bytes: any change to any of them makes another
# sw.js, which is what tells a browser that there is a new build (the
# version number stays the same between commits). Each file's SHA-256 goes
# in too, for the worker to check what it is sent.

foreach(var PAGE FILES TEMPLATE OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "service_worker.cmake: ${var} not given")
  endif()
endforeach()

# In a fixed order, whatever the build's: the same files give the same
# worker.
string(REPLACE " " ";" files "${FILES}")
list(SORT files)
file(SHA256 ${TEMPLATE} digest)
set(manifest "sw.js ${digest}\n")
foreach(name IN LISTS files)
  # The worker splits its list at spaces, and a name goes into a string.
  if(name MATCHES "[ \"\\\\]" OR name STREQUAL "")
    message(FATAL_ERROR "service_worker.cmake: a page file named \"${name}\"")
  endif()
  file(SHA256 ${PAGE}/${name} digest)
  string(APPEND manifest "${name} ${digest}\n")
  list(APPEND digests ${digest})
endforeach()
string(SHA256 hash "${manifest}")
string(SUBSTRING ${hash} 0 16 KELDRO_PAGE_HASH)
string(JOIN " " KELDRO_PAGE_FILES ${files})
# Each file's own SHA-256, in the same order: the worker keeps a file only
# when its bytes are this build's.
string(JOIN " " KELDRO_PAGE_DIGESTS ${digests})
configure_file(${TEMPLATE} ${OUT} @ONLY NEWLINE_STYLE UNIX)
