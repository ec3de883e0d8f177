# Checks that every include in the driver's sources runs downward through
# its layers. Run as a script:
#   cmake -DSOURCE_DIR=<src folder> -P cmake/CheckLayers.cmake
#
# Layers from the top: driver (Run, the loop), commands, events, protocol,
# common (state, results, host calls, trace, date-times, numbers, text
# helpers, limits), then platform
# and xml at the bottom, which include neither each other nor anything
# above. A file may include its own folder's headers, the host interface
# ("pbxdriver.h") and the headers of any lower layer; anything else fails,
# an unknown folder too.

if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "CheckLayers: SOURCE_DIR is not set")
endif()

set(rank_driver 6)
set(rank_commands 5)
set(rank_events 4)
set(rank_protocol 3)
set(rank_common 2)
set(rank_platform 1)
set(rank_xml 1)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
list(SORT sources)
set(faults 0)
set(files 0)
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" folder "${source}")
  if(folder STREQUAL source OR NOT DEFINED rank_${folder})
    message("not in a layer: ${source}")
    math(EXPR faults "${faults} + 1")
    continue()
  endif()
  math(EXPR files "${files} + 1")
  file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
    if(NOT included MATCHES "/")
      continue()  # beside the file itself, or the host interface
    endif()
    string(REGEX MATCH "^[^/]+" target "${included}")
    if(target STREQUAL folder)
      continue()
    endif()
    if(NOT DEFINED rank_${target} OR NOT rank_${target} LESS rank_${folder})
      message("upward include: ${source} includes ${included}")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()

if(files EQUAL 0)
  message(FATAL_ERROR "CheckLayers: no sources under ${SOURCE_DIR}")
endif()
if(faults GREATER 0)
  message(FATAL_ERROR "CheckLayers: ${faults} fault(s) in ${files} files")
endif()
message("CheckLayers: ${files} files, every include runs downward")
