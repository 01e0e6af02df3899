# The check of includes that climb with `..` (cmake/layers.cmake), run as the
# build runs it, on a folder of layers made here: it must stop on each such
# include with its file and line, and pass what only looks like one.
#
# cmake -DLAYERS=cmake/layers.cmake -DWORK=FOLDER -P tests/cmake/include_check_test.cmake
foreach(var LAYERS WORK)
  if(NOT ${var})
    message(FATAL_ERROR "usage: cmake -DLAYERS=cmake/layers.cmake -DWORK=FOLDER -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
endforeach()

set(server ${WORK}/server)
file(REMOVE_RECURSE ${WORK})
# Lines that only look like climbing: a comment, dots inside a name.
set(lookalikes
  "#include \"core/track.h\"\n"
  "// #include \"../web/routes.h\" in a comment\n"
  "#include \"core/a..b.h\"\n"
  "#include \"core/..hidden.h\"\n")
file(WRITE ${server}/core/ok.cpp ${lookalikes})
file(WRITE ${server}/core/app.cpp ${lookalikes}
  "#include \"../web/routes.h\"\n"                 # line 5
  "\n"
  "  #  include <../../etc/x.h>  // two; words\r\n"  # line 7, indented, CRLF
  "#include \"../web/routes.h\"\n")                # line 8, the same again
file(WRITE ${server}/web/routes.h "#pragma once\n#include_next \"web/../core/app.h\"\n")
file(WRITE ${server}/web/pages/page.html "#include \"../x.h\"\n")  # not C++

function(check folder out_result out_output)
  execute_process(COMMAND ${CMAKE_COMMAND} -DVANTRO_CHECK_INCLUDES=${folder} -P ${LAYERS}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

check(${server} result output)
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed includes that climb:\n${output}")
endif()
set(expected
  "server/core/app.cpp:5: #include \"../web/routes.h\""
  "server/core/app.cpp:7: #  include <../../etc/x.h>  // two\\; words"
  "server/core/app.cpp:8: #include \"../web/routes.h\""
  "server/web/routes.h:2: #include_next \"web/../core/app.h\"")
foreach(line ${expected})
  string(FIND "${output}" "  ${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check's report lacks \"${line}\":\n${output}")
  endif()
endforeach()
string(REGEX MATCHALL "\n +server/[^\n]*:[0-9]+: " named "${output}")
list(LENGTH named count)
if(NOT count EQUAL 4)
  message(FATAL_ERROR "the check named ${count} includes, not 4:\n${output}")
endif()

# Without them, it passes.
file(REMOVE ${server}/core/app.cpp ${server}/web/routes.h)
check(${server} result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the check refused a folder with no climbing include:\n${output}")
endif()
file(REMOVE_RECURSE ${WORK})
