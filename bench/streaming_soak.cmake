# Two cards in step on one sync bus streaming ASIO at 64 frames to a host of
# the driver library, a stereo Windows audio stream beside them, in rounds
# with and without a load on every processor (bench/streaming_soak_bench.cpp).
zx_bench(NAME streaming_soak_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/streaming_soak_bench.cpp
  LIBS Qt6::Widgets zx_audioclient)
if(TARGET streaming_soak_bench)
  zx_com_host(streaming_soak_bench zx_ui zx_asiosdk)
  target_include_directories(streaming_soak_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>" ZX_DVASIO11 "$<TARGET_FILE:DVASIO11>")
  add_dependencies(streaming_soak_bench simhost DVASIO11)
endif()
