zx_fuzz(NAME coreif_request_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/coreif_request_fuzz.cpp
  LIBS zx_testmachine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/coreif_request)
