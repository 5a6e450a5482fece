# The control panel's shared hotkeys in two processes of a running simhost,
# pressed with simctl.
zx_test(NAME cphotkeys_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cphotkeys/cphotkeys_test.cpp
  LIBS controlpanel_units zx_ui zx_win32 zx_machine zx_base)
if(TARGET cphotkeys_tests)
  target_include_directories(cphotkeys_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support
    ${PROJECT_SOURCE_DIR}/controlpanel/tests)
  target_compile_definitions(cphotkeys_tests PRIVATE
    SIMHOST_PATH="$<TARGET_FILE:simhost>" SIMCTL_PATH="$<TARGET_FILE:simctl>")
  add_dependencies(cphotkeys_tests simhost simctl)
endif()
