# vantro_layer(NAME FOLDER SOURCES... [USES lower layers...])
#
# One static library vantro_NAME of the sources of server/FOLDER. Its include
# root is a folder of the build that holds only server/FOLDER (as a link, under
# the same relative path), so `#include "FOLDER/x.h"` works in the library and
# in every layer that USES it, and in no other. Includes of a layer that is not
# below fail to compile instead of slowly growing cycles.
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
endfunction()
