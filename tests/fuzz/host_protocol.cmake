zx_fuzz(NAME host_protocol_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_protocol_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/tests/iotest/iotest_driver.cpp
  LIBS zx_simhost
  INCLUDE ${PROJECT_SOURCE_DIR}/tests/iotest
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/host_protocol)
