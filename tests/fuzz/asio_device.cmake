zx_fuzz(NAME asio_device_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/asio_device_fuzz.cpp
  LIBS tavrinzx8 zx_simcard zx_win32 zx_testmachine GTest::gtest
  INCLUDE ${PROJECT_SOURCE_DIR}/driver/tests
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/asio_device)
