zx_fuzz(NAME store_request_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_request_fuzz.cpp
  LIBS zx_simhost
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/store_request)
