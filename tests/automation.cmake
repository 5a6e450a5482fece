# UI automation through simhost: a Qt program of the test's own, a child
# process of a machine this test serves, driven through the relay and simctl.
zx_test(NAME automation_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/automation/automation_relay_test.cpp
  LIBS zx_simhost zx_ui)
if(TARGET automation_tests)
  zx_build_paths(SIMCTL_PATH "$<TARGET_FILE:simctl>")
  target_include_directories(automation_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  add_dependencies(automation_tests simctl)
endif()
