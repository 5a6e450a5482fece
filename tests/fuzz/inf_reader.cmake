zx_fuzz(NAME inf_reader_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/inf_reader_fuzz.cpp
  LIBS setup_units
  CORPUS ${PROJECT_SOURCE_DIR}/setup/tests/data/inf)
