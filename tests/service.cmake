# The background service on a running simhost: installed with the driver
# package, started at boot, following the cards and the console session.
zx_test(NAME service_machine_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/service/service_machine_test.cpp
  LIBS zx_win32 zx_machine zx_base)
if(TARGET service_machine_tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>" SIMCTL_PATH "$<TARGET_FILE:simctl>"
    PNPUTIL_PATH "$<TARGET_FILE:pnputil>" SVC_SERVICE_PROGRAM "$<TARGET_FILE:tavrinzx8s>"
    SVC_TEST_PROGRAM "$<TARGET_FILE:svc_test_program>" PACKAGE_DIR "${CMAKE_BINARY_DIR}/package")
  add_dependencies(service_machine_tests simhost simctl pnputil tavrinzx8s svc_test_program driver_package)
endif()
