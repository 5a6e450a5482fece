# Windows of one session across processes on a running simhost: programs
# find, post and send to each other's windows; a logoff tells them first.
zx_test(NAME window_relay_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/windows/window_relay_test.cpp
  LIBS zx_win32 zx_machine zx_base
  CONCURRENCY)  # threads of several processes and simhost meet here: also under ThreadSanitizer
if(TARGET window_relay_tests)
  target_include_directories(window_relay_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>" SIMCTL_PATH "$<TARGET_FILE:simctl>")
  add_dependencies(window_relay_tests simhost simctl)
endif()
