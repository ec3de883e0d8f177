# A release: what `cmake --install` puts in place and the package holds.
#
#   bin/       the driver module and its separate debug file; the reference
#              host, the exchange simulator and the trace reader
#   include/   pbxdriver.h
#   examples/  the sample host's source
#   scenarios/ the simulator's scenarios
#   README.md, CHANGELOG.md
#
# Every program and module in bin/ is installed stripped, with its debug
# information in a file beside it (NAME.debug) that the stripped file names
# in its .gnu_debuglink section, so that a debugger finds it there.
# Package: pbxdriver-VERSION-windows-i686.zip or pbxdriver-VERSION-linux-i686.tar.gz.
if(WIN32)
  set(PBX_PACKAGE_PLATFORM windows)
  set(CPACK_GENERATOR ZIP)
else()
  set(PBX_PACKAGE_PLATFORM linux)
  set(CPACK_GENERATOR TGZ)
endif()

# The reference host, the simulator and the trace reader install themselves
# (tools/).
install(FILES $<TARGET_FILE:pbxdriver> DESTINATION bin)
install(FILES include/pbxdriver.h DESTINATION include)
install(FILES examples/sample_host.c examples/README.md DESTINATION examples)
install(FILES README.md CHANGELOG.md DESTINATION .)
install(DIRECTORY tools/simulator/scenarios/ DESTINATION scenarios FILES_MATCHING PATTERN "*.scn")

# Runs last (install rules run in the order written): splits every binary in bin/.
install(CODE "
  set(objcopy \"${CMAKE_OBJCOPY}\")
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(GLOB binaries \"\${bin}/*\")
  foreach(file \${binaries})
    get_filename_component(name \${file} NAME)
    if(name MATCHES \"\\\\.debug\$\")
      continue()
    endif()
    message(STATUS \"Debug information apart: bin/\${name}.debug\")
    execute_process(COMMAND \${objcopy} --only-keep-debug \${name} \${name}.debug
                    WORKING_DIRECTORY \${bin} COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND \${objcopy} --strip-debug --strip-unneeded \${name}
                    WORKING_DIRECTORY \${bin} COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND \${objcopy} --add-gnu-debuglink=\${name}.debug \${name}
                    WORKING_DIRECTORY \${bin} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
")

set(CPACK_PACKAGE_NAME pbxdriver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PBX_DESCRIPTION}")
set(PBX_PACKAGE_NAME pbxdriver-${PROJECT_VERSION}-${PBX_PACKAGE_PLATFORM}-i686)
set(CPACK_PACKAGE_FILE_NAME ${PBX_PACKAGE_NAME})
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
foreach(program pbx_host pbx_simulator pbx_trace)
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
