zx_fuzz(NAME dfw_reader_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dfw_reader_fuzz.cpp
  LIBS controlpanel_units
  CORPUS ${PROJECT_SOURCE_DIR}/controlpanel/tests/data/dfw)
