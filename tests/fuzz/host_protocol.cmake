zx_fuzz(NAME host_protocol_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_protocol_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/tests/iotest/iotest_driver.cpp
  LIBS zx_simhost
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/host_protocol)
if(TARGET host_protocol_fuzz)
  target_include_directories(host_protocol_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/tests/iotest)
endif()
if(TARGET host_protocol_fuzz_replay)
  target_include_directories(host_protocol_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR}/tests/iotest)
endif()
