# A release: what `cmake --install` puts in place and the packages hold.
#
# The package for integrators (component Main):
#   bin/       the driver module, its checking module, the reference host,
#              the exchange simulator and the trace reader, stripped
#   lib/       Windows: pbxdriver.def and the import library pbxdriver.lib,
#              for linkers that want one (the module is loaded by name)
#   include/   pbxdriver.h, and pbxdriver_texts.h: the driver's lines
#   examples/  the sample host's source
#   scenarios/ the simulator's scenarios
#   docs/      protocol.md, the wire protocol for the exchange's side, and its
#              examples as protocol-vectors.json
#   README.md (for integrators: docs/integrators.md of this tree),
#   CHANGELOG.md, LICENSE.txt, THIRD-PARTY-NOTICES.txt
# The symbols package (component Symbols): bin/NAME.debug, the debug
# information of every binary, which the stripped binary names in its
# .gnu_debuglink section: unpacked over the package, a debugger finds it.
# `cmake --install` installs both, so bin/ then holds the debug files too.
# Packages: pbxdriver-VERSION-windows-i686.zip and
# pbxdriver-VERSION-windows-i686-symbols.zip, or the same as .tar.gz for
# linux-i686.
if(WIN32)
  set(PBX_PACKAGE_PLATFORM windows)
  set(CPACK_GENERATOR ZIP)
else()
  set(PBX_PACKAGE_PLATFORM linux)
  set(CPACK_GENERATOR TGZ)
endif()

# The reference host, the simulator and the trace reader install themselves
# (tools/).
install(FILES $<TARGET_FILE:pbxdriver> DESTINATION bin COMPONENT Main)
if(TARGET pbxdriver_check)
  install(FILES $<TARGET_FILE:pbxdriver_check> DESTINATION bin COMPONENT Main)
endif()
if(WIN32)
  # The import library from the module's own .def (dlltool makes the form
  # that both GNU and Microsoft linkers read). dlltool names the library's
  # members after the path it is given: run in the build folder with a
  # prefix of its own, they are pbxdriver_h.o and the like, not the build
  # folder's path.
  find_program(PBX_DLLTOOL NAMES i686-w64-mingw32-dlltool REQUIRED)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/pbxdriver.lib
    COMMAND ${PBX_DLLTOOL} -m i386 -d ${PROJECT_SOURCE_DIR}/src/pbxdriver.def -l pbxdriver.lib -t pbxdriver_
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DEPENDS ${PROJECT_SOURCE_DIR}/src/pbxdriver.def)
  add_custom_target(pbx_import_library ALL DEPENDS ${CMAKE_BINARY_DIR}/pbxdriver.lib)
  install(FILES src/pbxdriver.def ${CMAKE_BINARY_DIR}/pbxdriver.lib DESTINATION lib COMPONENT Main)
  set(PBX_NOTICES_RUNTIME "${PROJECT_SOURCE_DIR}/docs/notices-windows.txt")
else()
  set(PBX_NOTICES_RUNTIME "${PROJECT_SOURCE_DIR}/docs/notices-linux.txt")
endif()
install(FILES include/pbxdriver.h include/pbxdriver_texts.h DESTINATION include COMPONENT Main)
install(FILES examples/sample_host.c examples/README.md DESTINATION examples COMPONENT Main)
install(FILES docs/integrators.md DESTINATION . RENAME README.md COMPONENT Main)
install(FILES CHANGELOG.md LICENSE.txt DESTINATION . COMPONENT Main)
install(FILES docs/protocol.md docs/protocol-vectors.json DESTINATION docs COMPONENT Main)
install(DIRECTORY tools/simulator/scenarios/ DESTINATION scenarios COMPONENT Main FILES_MATCHING PATTERN "*.scn")
install(FILES tests/sample/sample.scn DESTINATION scenarios COMPONENT Main)
# The notices: the common part, then the runtimes that this platform's
# binaries hold.
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/docs/notices.txt\" common)
  file(READ \"${PBX_NOTICES_RUNTIME}\" runtime)
  file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/THIRD-PARTY-NOTICES.txt\" \"\${common}\${runtime}\")
" COMPONENT Main)

# The binaries of bin/, and their debug information, split off once by the
# build into symbols/ (the same bytes for the symbols package and for the
# checksum in each stripped binary's link: a PE file split twice differs in
# its time stamp).
set(pbx_release_targets pbxdriver)
foreach(target pbxdriver_check pbx_host pbx_simulator pbx_trace pbx_conform)
  if(TARGET ${target})
    list(APPEND pbx_release_targets ${target})
  endif()
endforeach()
set(pbx_symbols ${CMAKE_BINARY_DIR}/symbols)
file(MAKE_DIRECTORY ${pbx_symbols} ${CMAKE_BINARY_DIR}/maps)
set(pbx_debug_files "")
set(pbx_release_names "")
foreach(target ${pbx_release_targets})
  # The file's name, known here (an OUTPUT cannot name it by generator
  # expression).
  get_target_property(type ${target} TYPE)
  get_target_property(output ${target} OUTPUT_NAME)
  if(NOT output)
    set(output ${target})
  endif()
  if(type STREQUAL "EXECUTABLE")
    set(file_name ${output}${CMAKE_EXECUTABLE_SUFFIX})
  else()
    get_target_property(prefix ${target} PREFIX)
    if(prefix STREQUAL "prefix-NOTFOUND")
      set(prefix ${CMAKE_SHARED_LIBRARY_PREFIX})
    endif()
    set(file_name ${prefix}${output}${CMAKE_SHARED_LIBRARY_SUFFIX})
  endif()
  # Its link map, which the package's test reads for the parts of others'
  # code that the linker put in (tests/package/check-notices.py).
  target_link_options(${target} PRIVATE -Wl,-Map=${CMAKE_BINARY_DIR}/maps/${file_name}.map)
  set(debug_file ${pbx_symbols}/${file_name}.debug)
  add_custom_command(OUTPUT ${debug_file}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug_file}
    DEPENDS ${target}
    COMMENT "Debug information of ${target}")
  list(APPEND pbx_debug_files ${debug_file})
  list(APPEND pbx_release_names ${file_name})
  install(FILES ${debug_file} DESTINATION bin COMPONENT Symbols)
endforeach()
add_custom_target(pbx_release_symbols ALL DEPENDS ${pbx_debug_files})

# Runs last in Main (install rules run in the order written): strips every
# binary of bin/ and names its debug file.
install(CODE "
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  foreach(name ${pbx_release_names})
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-debug --strip-unneeded
                            --add-gnu-debuglink=${pbx_symbols}/\${name}.debug \${bin}/\${name}
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
" COMPONENT Main)

set(CPACK_PACKAGE_NAME pbxdriver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PBX_DESCRIPTION}")
set(PBX_PACKAGE_NAME pbxdriver-${PROJECT_VERSION}-${PBX_PACKAGE_PLATFORM}-i686)
set(CPACK_PACKAGE_FILE_NAME ${PBX_PACKAGE_NAME})
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENTS_ALL Main Symbols)
set(CPACK_ARCHIVE_MAIN_FILE_NAME ${PBX_PACKAGE_NAME})
set(CPACK_ARCHIVE_SYMBOLS_FILE_NAME ${PBX_PACKAGE_NAME}-symbols)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_SOURCE_IGNORE_FILES "/build/")
include(CPack)

# Only what the release holds is built: not the static core that the unit
# tests link.
set_target_properties(pbx_core PROPERTIES EXCLUDE_FROM_ALL ON)

# The package's test: made, unpacked into an empty folder and used from there
# alone (tests/package/check-package.sh).
enable_testing()
include(cmake/Wine.cmake)
set(pbx_package_programs "")
foreach(program pbx_host pbx_simulator pbx_trace pbx_conform)
  if(TARGET ${program})
    list(APPEND pbx_package_programs $<TARGET_FILE_NAME:${program}>)
  endif()
endforeach()
add_test(NAME package
  COMMAND sh ${PROJECT_SOURCE_DIR}/tests/package/check-package.sh
          ${PBX_PACKAGE_PLATFORM} ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/package/${PBX_PACKAGE_NAME}
          ${pbx_package_programs})
if(WIN32)
  set_tests_properties(package PROPERTIES FIXTURES_REQUIRED wine
    ENVIRONMENT "PBX_WINE_RUN=${PBX_WINE_RUN};PBX_WINE_PREFIX=${PBX_WINE_PREFIX}")
endif()
set_tests_properties(package PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
