# The control panel in the user session of a running simhost: its shared
# hotkeys in two processes and its notification-area icon,
# driven and read back with simctl.
zx_test(NAME cpsession_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cpsession/cpsession_test.cpp
  LIBS controlpanel_units zx_ui zx_win32 zx_machine zx_base)
if(TARGET cpsession_tests)
  target_include_directories(cpsession_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support
    ${PROJECT_SOURCE_DIR}/controlpanel/tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>" SIMCTL_PATH "$<TARGET_FILE:simctl>")
  add_dependencies(cpsession_tests simhost simctl)
endif()
