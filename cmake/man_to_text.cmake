# Renders the manual page as plain text for Windows:
#   cmake -DMANDOC=mandoc -DPAGE=doc/keldro.1 -DOUTPUT=keldro.txt -P man_to_text.cmake
# mandoc's ASCII output marks bold and underline with overstrikes
# ("c BS c", "_ BS c"), which Notepad shows as junk: they are dropped, and
# lines end in CR LF. The text depends only on the page and mandoc's version
# (the page names its date and system itself).
execute_process(COMMAND ${MANDOC} -T ascii -O width=78 ${PAGE}
                OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
  message(FATAL_ERROR "mandoc could not render ${PAGE} (status ${status}): ${errors}")
endif()
string(ASCII 8 backspace)
string(REGEX REPLACE "[^\n]${backspace}" "" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
