zx_fuzz(NAME ks_midi_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_midi_fuzz.cpp
  LIBS zx_portcls zx_testmachine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/ks_midi)
