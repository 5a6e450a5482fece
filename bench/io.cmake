# The device I/O path against a bare socket ping-pong (bench/io_bench.cpp),
# on the tests' own driver: built in for the in-process machine, a module for
# the simhost it starts.
zx_bench(NAME io_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/io_bench.cpp
          ${PROJECT_SOURCE_DIR}/tests/iotest/iotest_driver.cpp
          ${PROJECT_SOURCE_DIR}/tests/iotest/iotest_support.cpp
  LIBS zx_simhost)
if(TARGET io_bench)
  target_include_directories(io_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/iotest)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>" IOTEST_MODULE "$<TARGET_FILE:iotest_driver_module>")
  add_dependencies(io_bench simhost iotest_driver_module)
endif()
