zx_fuzz(NAME settings_request_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_request_fuzz.cpp
  LIBS zx_testmachine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/settings_request)
