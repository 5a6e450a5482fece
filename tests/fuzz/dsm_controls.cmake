zx_fuzz(NAME dsm_controls_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsm_controls_fuzz.cpp
  LIBS dsm2v14_core zx_simdsp
  INCLUDE ${PROJECT_SOURCE_DIR}/dspengine/tests
  CORPUS ${PROJECT_SOURCE_DIR}/dspengine/tests/data/controls_corpus)
