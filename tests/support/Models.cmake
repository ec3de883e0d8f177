# The reference models (xml_model*, link_model), a library of their own
# with nothing from src/: the tests, the XML fuzz target and the driver
# fuzz target hold the driver's code against them. Included from each
# build that needs them; defined once.
if(NOT TARGET pbx_models)
  add_library(pbx_models STATIC
    ${CMAKE_CURRENT_LIST_DIR}/xml_model_read.cpp
    ${CMAKE_CURRENT_LIST_DIR}/xml_model_scan.cpp
    ${CMAKE_CURRENT_LIST_DIR}/link_model.cpp)
  target_include_directories(pbx_models PUBLIC ${CMAKE_CURRENT_LIST_DIR})
endif()
