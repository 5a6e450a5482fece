zx_fuzz(NAME ci_reply_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ci_reply_fuzz.cpp
  LIBS controlpanel_units
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/ci_reply)
