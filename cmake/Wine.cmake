# Windows programs of the tests run under Wine with the prefix inside the
# build tree; the "wine" fixture starts one persistent wineserver for the
# whole run and stops it at the end.
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(PBX_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PBX_WINE_RUN} ${PBX_WINE_PREFIX})
  add_test(NAME wine_start COMMAND ${PBX_WINE_RUN} ${PBX_WINE_PREFIX} --start)
  add_test(NAME wine_stop COMMAND ${PBX_WINE_RUN} ${PBX_WINE_PREFIX} --stop)
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
endif()
