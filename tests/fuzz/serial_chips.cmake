zx_fuzz(NAME serial_chips_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/serial_chips_fuzz.cpp
  LIBS zx_simcard
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/serial_chips)
