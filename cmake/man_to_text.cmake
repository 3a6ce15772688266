# Renders the manual page as plain text for Windows:
#   cmake -DMANDOC=mandoc -DPAGE=doc/keldro.1 -DOUTPUT=keldro.txt [-DWINDOWS=ON]
#         -P man_to_text.cmake
# With WINDOWS on, the page's register `windows` (".nr windows 0" near its
# top) is set to 1 first, so that its Windows text and examples replace the
# Linux ones. mandoc's ASCII output marks bold and underline with
# overstrikes ("c BS c", "_ BS c"), which Notepad shows as junk: they are
# dropped, and lines end in CR LF. The text depends only on the page and
# mandoc's version (the page names its date and system itself).
set(input ${PAGE})
if(WINDOWS)
  file(READ ${PAGE} page)
  string(REGEX MATCHALL "\n\\.nr windows 0\n" switches "${page}")
  list(LENGTH switches count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${PAGE} must set its register with one line \".nr windows 0\"")
  endif()
  string(REPLACE "\n.nr windows 0\n" "\n.nr windows 1\n" page "${page}")
  set(input ${OUTPUT}.1)
  file(WRITE ${input} "${page}")
endif()
execute_process(COMMAND ${MANDOC} -T ascii -O width=78 ${input}
                OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
  message(FATAL_ERROR "mandoc could not render ${input} (status ${status}): ${errors}")
endif()
string(ASCII 8 backspace)
string(REGEX REPLACE "[^\n]${backspace}" "" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
