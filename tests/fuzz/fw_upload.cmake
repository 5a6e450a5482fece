zx_fuzz(NAME fw_upload_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_upload_fuzz.cpp
  LIBS tavrinzx8 zx_testmachine
  INCLUDE ${PROJECT_SOURCE_DIR}/driver
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/fw_upload)
