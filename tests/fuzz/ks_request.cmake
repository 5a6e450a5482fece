zx_fuzz(NAME ks_request_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ks_request_fuzz.cpp
  LIBS zx_portcls zx_testmachine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/ks_request)
