zx_fuzz(NAME midi_ports_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/midi_ports_fuzz.cpp
  LIBS zx_simcard
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/midi_ports)
