zx_fuzz(NAME card_options_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/card_options_fuzz.cpp
  LIBS zx_simcard
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/card_options)
