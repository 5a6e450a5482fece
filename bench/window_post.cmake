# A cross-process PostMessageW to its handler's run against a bare
# host-protocol request round trip (bench/window_post_bench.cpp), on a
# simhost it starts.
zx_bench(NAME window_post_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/window_post_bench.cpp
          ${PROJECT_SOURCE_DIR}/tests/iotest/iotest_support.cpp
  LIBS zx_win32 zx_machine zx_base)
if(TARGET window_post_bench)
  target_include_directories(window_post_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/iotest)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>")
  add_dependencies(window_post_bench simhost)
endif()
