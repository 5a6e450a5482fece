# Kernel-streaming events from another process: simhost serves a machine
# with a card, this test binary enables events through the audio client.
zx_test(NAME audio_event_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audioclient/audio_events_test.cpp
  LIBS zx_audioclient zx_win32 zx_machine zx_base)
if(TARGET audio_event_tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>")
  target_include_directories(audio_event_tests PRIVATE ${PROJECT_SOURCE_DIR}/sim/simhost/include
                             ${PROJECT_SOURCE_DIR}/sim/testmachine/include ${PROJECT_SOURCE_DIR}/driver/interface/include)
  add_dependencies(audio_event_tests simhost)
endif()
