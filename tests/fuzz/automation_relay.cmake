zx_fuzz(NAME automation_relay_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_relay_fuzz.cpp
  LIBS zx_simhost
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/automation_relay)
