zx_fuzz(NAME plug_protocol_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plug_protocol_fuzz.cpp
  LIBS zx_simhost
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/plug_protocol)
