# Hotkeys, atoms and icons of the user's session shared by processes
# through a running simhost, driven from outside with simctl.
zx_test(NAME usersession_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/usersession/usersession_test.cpp
  LIBS zx_win32 zx_machine zx_base)
if(TARGET usersession_tests)
  target_include_directories(usersession_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>" SIMCTL_PATH "$<TARGET_FILE:simctl>")
  add_dependencies(usersession_tests simhost simctl)
endif()
