zx_fuzz(NAME host_ring_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_ring_fuzz.cpp
  LIBS zx_machine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/host_ring)
