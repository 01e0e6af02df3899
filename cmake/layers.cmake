# vantro_layer(NAME FOLDER SOURCES... [USES lower layers...])
#
# One static library vantro_NAME of the sources of server/FOLDER. Its include
# root is a folder of the build that holds only server/FOLDER (as a link, under
# the same relative path), so `#include "FOLDER/x.h"` works in the library and
# in every layer that USES it, and in no other. Includes of a layer that is not
# below fail to compile instead of slowly growing cycles; those that climb
# there with `..` are refused by vantro_check_includes below.
function(vantro_layer name folder)
  cmake_parse_arguments(PARSE_ARGV 2 L "" "" "USES")
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/server/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  add_library(vantro_${name} STATIC ${L_UNPARSED_ARGUMENTS})
  target_include_directories(vantro_${name} PUBLIC ${root})
  target_compile_definitions(vantro_${name} PUBLIC BOOST_ASIO_NO_DEPRECATED)
  foreach(dep ${L_USES})
    target_link_libraries(vantro_${name} PUBLIC vantro_${dep})
  endforeach()
  if(TARGET vantro_include_check)
    add_dependencies(vantro_${name} vantro_include_check)
  endif()
endfunction()

# vantro_check_includes(FOLDER...)
#
# The include paths above hold for names found on them, but a quoted include
# is looked for beside the including file first: `#include "../web/routes.h"`
# in server/core would reach a layer above and compile. Every C++ source and
# header under the FOLDERs is read, and an include whose path has a `..`
# part stops with the file and line of each one. Takes a fraction of a second.
set(_vantro_layers_file ${CMAKE_CURRENT_LIST_FILE})
set(_vantro_climb "[ \t]*#[ \t]*include(_next)?[ \t]*[<\"]([^>\"\n]*/)?\\.\\.(/|[>\"])[^\n]*")
function(_vantro_cxx_files out folder)
  file(GLOB_RECURSE files ${ARGN} ${folder}/*.h ${folder}/*.hpp ${folder}/*.hh ${folder}/*.inc ${folder}/*.ipp
       ${folder}/*.c ${folder}/*.cc ${folder}/*.cpp ${folder}/*.cxx)
  # Packages the page tests install are not ours to hold to the rule.
  list(FILTER files EXCLUDE REGEX "/node_modules/")
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()
function(vantro_check_includes)
  set(found "")
  foreach(folder ${ARGN})
    get_filename_component(folder ${folder} ABSOLUTE)
    get_filename_component(base ${folder} DIRECTORY)
    _vantro_cxx_files(files ${folder})
    foreach(f ${files})
      file(READ ${f} text)
      # Every line starts after a newline; `line` counts those before `rest`.
      set(rest "\n${text}")
      if(NOT rest MATCHES "\n${_vantro_climb}")
        continue()
      endif()
      file(RELATIVE_PATH rel ${base} ${f})
      set(line 0)
      while(rest MATCHES "\n(${_vantro_climb})")
        set(hit "${CMAKE_MATCH_1}")
        string(FIND "${rest}" "\n${hit}" at)
        string(SUBSTRING "${rest}" 0 ${at} before)
        string(REGEX REPLACE "[^\n]" "" newlines "${before}")
        string(LENGTH "${newlines}" skipped)
        math(EXPR line "${line} + ${skipped} + 1")
        string(STRIP "${hit}" shown)
        string(APPEND found "  ${rel}:${line}: ${shown}\n")
        string(LENGTH "\n${hit}" taken)
        math(EXPR at "${at} + ${taken}")
        string(SUBSTRING "${rest}" ${at} -1 rest)
      endwhile()
    endforeach()
  endforeach()
  if(found)
    message(FATAL_ERROR "Includes that climb out of their folder with `..` reach past the layers' "
      "include paths (cmake/layers.cmake); name the header from its layer instead "
      "(\"web/routes.h\"), if the layer may use it:\n${found}")
  endif()
endfunction()

# vantro_include_check(FOLDER...)
#
# Checks the FOLDERs now, and again in every build in which a file under them
# changed: target vantro_include_check, which every layer waits for.
function(vantro_include_check)
  vantro_check_includes(${ARGN})
  set(stamp ${CMAKE_BINARY_DIR}/include_check.stamp)
  set(commands "")
  set(inputs "")
  foreach(folder ${ARGN})
    get_filename_component(folder ${folder} ABSOLUTE)
    _vantro_cxx_files(files ${folder} CONFIGURE_DEPENDS)
    list(APPEND inputs ${files})
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -DVANTRO_CHECK_INCLUDES=${folder} -P ${_vantro_layers_file})
  endforeach()
  add_custom_command(OUTPUT ${stamp} ${commands} COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
                     DEPENDS ${inputs} ${_vantro_layers_file} COMMENT "Checking includes for .." VERBATIM)
  add_custom_target(vantro_include_check ALL DEPENDS ${stamp})
endfunction()

# cmake -DVANTRO_CHECK_INCLUDES=FOLDER -P cmake/layers.cmake: the check alone,
# as the build runs it again whenever a file it reads changes.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT VANTRO_CHECK_INCLUDES)
    message(FATAL_ERROR "usage: cmake -DVANTRO_CHECK_INCLUDES=FOLDER -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  vantro_check_includes(${VANTRO_CHECK_INCLUDES})
endif()
