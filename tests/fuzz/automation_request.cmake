zx_fuzz(NAME automation_request_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_request_fuzz.cpp
  LIBS zx_ui
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/automation_request)
