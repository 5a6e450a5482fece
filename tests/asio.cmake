# The ASIO device from another process: simhost serves a machine with
# cards, this test binary is the client in the ASIO library's order.
zx_test(NAME asio_client_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/asio/asio_client_test.cpp
  LIBS tavrinzx8_interface zx_win32 zx_machine zx_base)
if(TARGET asio_client_tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>")
  target_include_directories(asio_client_tests PRIVATE ${PROJECT_SOURCE_DIR}/sim/simhost/include
                                                    ${PROJECT_SOURCE_DIR}/sim/testmachine/include)
  add_dependencies(asio_client_tests simhost)
  # clang reads the packed status record's words through libatomic.
  target_link_libraries(asio_client_tests PRIVATE $<$<CXX_COMPILER_ID:Clang>:atomic>)
endif()

# The input monitor's record, read from the caller's memory: in this
# process and through simhost.
zx_test(NAME asio_monitor_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/asio/asio_input_monitor_test.cpp
  LIBS tavrinzx8_interface zx_testmachine zx_win32 zx_machine zx_base)
if(TARGET asio_monitor_tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>")
  add_dependencies(asio_monitor_tests simhost)
endif()
