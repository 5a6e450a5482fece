# The ASIO device's buffer-switch wake-up across processes (the card's block
# interrupt to the completed read in the client) beside a bare eventfd
# wake-up between two processes (bench/asio_wakeup_bench.cpp); the card
# streams in the simhost the benchmark starts.
zx_bench(NAME asio_wakeup_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/asio_wakeup_bench.cpp
  LIBS tavrinzx8_interface zx_win32 zx_machine zx_base)
if(TARGET asio_wakeup_bench)
  target_include_directories(asio_wakeup_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>")
  add_dependencies(asio_wakeup_bench simhost)
endif()
