# The control panel's request-channel round trips (CiGet, CiTransactLocked)
# beside the bare DeviceIoControl round trip with the same bytes, on the
# in-process machine and through simhost (bench/ci_request_bench.cpp).
zx_bench(NAME ci_request_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ci_request_bench.cpp
  LIBS controlpanel_units dvcoreif4 zx_testmachine zx_machine zx_win32)
if(TARGET ci_request_bench)
  target_include_directories(ci_request_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>")
  add_dependencies(ci_request_bench simhost)
endif()
