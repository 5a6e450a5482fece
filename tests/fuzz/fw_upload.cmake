zx_fuzz(NAME fw_upload_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_upload_fuzz.cpp
  LIBS tavrinzx8 zx_testmachine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/fw_upload)
if(TARGET fw_upload_fuzz)
  target_include_directories(fw_upload_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/driver)
endif()
if(TARGET fw_upload_fuzz_replay)
  target_include_directories(fw_upload_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR}/driver)
endif()
