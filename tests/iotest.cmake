# The user-mode device I/O path end to end: the tests' own driver (not a
# deliverable), built into the test binary for the in-process machine and as
# a module that simhost loads for the machine served to other processes.
add_library(iotest_driver_module MODULE ${CMAKE_CURRENT_SOURCE_DIR}/iotest/iotest_driver.cpp)
set_target_properties(iotest_driver_module PROPERTIES PREFIX "" OUTPUT_NAME iotest)
# Headers only: the module binds to the platform inside simhost.
foreach(lib zx_kernel zx_machine zx_base)
  target_include_directories(iotest_driver_module PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()

zx_test(NAME iotest_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/iotest/io_scenario_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/iotest/io_protocol_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/iotest/io_hostile_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/iotest/io_rundown_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/iotest/io_lock_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/iotest/io_duplicate_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/iotest/io_foreign_buffer_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/iotest/iotest_support.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/iotest/iotest_driver.cpp
  LIBS zx_simhost
  CONCURRENCY)  # threads of two processes meet here: also under ThreadSanitizer
if(TARGET iotest_tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>" IOTEST_MODULE "$<TARGET_FILE:iotest_driver_module>")
  add_dependencies(iotest_tests simhost iotest_driver_module)
endif()
