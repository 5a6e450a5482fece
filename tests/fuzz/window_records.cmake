zx_fuzz(NAME window_records_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_records_fuzz.cpp
  LIBS zx_simhost
  INCLUDE ${PROJECT_SOURCE_DIR}/sim/simhost/src
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/window_records)
