# GoogleTest, compiled from Debian's sources for the target being built, and
# the rule for registering a test executable.
#
# Each test executable is one CTest test. On Windows it runs under Wine with
# the prefix inside the build tree; the "wine" fixture starts one persistent
# wineserver for the whole run and stops it at the end.

set(PBX_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
if(WIN32)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
endif()
add_subdirectory(${PBX_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(t gtest gtest_main)
  target_compile_options(${t} PRIVATE -Wno-error)
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/Wine.cmake)

# pbx_add_gtest(NAME SOURCES src... LIBS lib... [OWN_MAIN])
function(pbx_add_gtest name)
  cmake_parse_arguments(T "OWN_MAIN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gtest)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE gtest_main)
  endif()
  # Test programs drive the clock that GoogleTest also reads: its times are
  # meaningless, so they are not printed.
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no --gtest_print_time=0)
  if(CMAKE_CROSSCOMPILING AND WIN32)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine)
  endif()
endfunction()
