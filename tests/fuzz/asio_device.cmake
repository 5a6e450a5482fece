zx_fuzz(NAME asio_device_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/asio_device_fuzz.cpp
  LIBS tavrinzx8 zx_simcard zx_win32 zx_testmachine GTest::gtest
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/asio_device)
foreach(t asio_device_fuzz asio_device_fuzz_replay)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/driver/tests)
  endif()
endforeach()
