# pbx_version_resource(TARGET FILE_NAME DESCRIPTION): on Windows, the version
# resource of TARGET (shipped as FILE_NAME), from the one template
# cmake/version.rc.in: the project's version, DESCRIPTION as its
# FileDescription, FILE_NAME as its OriginalFilename. Each call is noted in
# version-resources.txt of the build folder (FILE_NAME, a tab, DESCRIPTION),
# which the package's test compares with the shipped binaries. Nothing on
# other systems.
set(PBX_COPYRIGHT "Copyright (c) 2026 the pbxdriver authors")
file(WRITE ${CMAKE_BINARY_DIR}/version-resources.txt "")
function(pbx_version_resource target file_name description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(PBX_RC_FILE_TYPE VFT_APP)
  else()
    set(PBX_RC_FILE_TYPE VFT_DLL)
  endif()
  set(PBX_RC_FILE_NAME ${file_name})
  set(PBX_RC_DESCRIPTION ${description})
  get_filename_component(PBX_RC_INTERNAL_NAME ${file_name} NAME_WE)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  file(APPEND ${CMAKE_BINARY_DIR}/version-resources.txt "${file_name}\t${description}\n")
endfunction()
