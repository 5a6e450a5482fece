# The card's block interrupt to the host's bufferSwitchTimeInfo in another
# process (a host of the driver library through COM, the card streaming in
# the simhost the benchmark starts), beside a bare eventfd wake-up between
# two processes (bench/asio_host_callback_bench.cpp).
zx_bench(NAME asio_host_callback_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/asio_host_callback_bench.cpp
  LIBS Qt6::Widgets)
if(TARGET asio_host_callback_bench)
  zx_com_host(asio_host_callback_bench zx_ui zx_asiosdk)
  target_include_directories(asio_host_callback_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>" ZX_DVASIO11 "$<TARGET_FILE:DVASIO11>")
  add_dependencies(asio_host_callback_bench simhost DVASIO11)
endif()
