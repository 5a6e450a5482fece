# A running simhost whose cards change: plugged and pulled with simctl while
# this process, a core-interface library client, watches.
zx_test(NAME hotplug_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hotplug/hotplug_test.cpp
  LIBS dvcoreif4 zx_win32 zx_machine zx_base)
if(TARGET hotplug_tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>" SIMCTL_PATH "$<TARGET_FILE:simctl>")
  target_include_directories(hotplug_tests PRIVATE ${PROJECT_SOURCE_DIR}/sim/simhost/include
                                                  ${PROJECT_SOURCE_DIR}/sim/testmachine/include)
  add_dependencies(hotplug_tests simhost simctl)
endif()
