zx_fuzz(NAME card_dsp_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/card_dsp_fuzz.cpp
  LIBS zx_simdsp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/card_dsp)
