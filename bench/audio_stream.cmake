# A Windows audio render stream through simhost: the host's and the
# client's CPU time per second of audio, beside the same simhost idle
# (bench/audio_stream_bench.cpp).
zx_bench(NAME audio_stream_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_stream_bench.cpp
  LIBS zx_audioclient zx_win32 zx_machine zx_base)
if(TARGET audio_stream_bench)
  target_include_directories(audio_stream_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>")
  add_dependencies(audio_stream_bench simhost)
endif()
