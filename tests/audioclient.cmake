# Windows audio from another process: simhost serves a machine with a card,
# this test binary plays and records through the audio client.
zx_test(NAME audio_client_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audioclient/audio_client_test.cpp
  LIBS zx_audioclient zx_win32 zx_machine zx_base ${ZX_SNDFILE_LIBRARY})
if(TARGET audio_client_tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>" WAVPLAY_PATH "$<TARGET_FILE:wavplay>")
  target_include_directories(audio_client_tests PRIVATE ${PROJECT_SOURCE_DIR}/sim/simhost/include)
  add_dependencies(audio_client_tests simhost wavplay)
endif()

# MIDI from another process: the card's MIDI loopback through simhost.
zx_test(NAME midi_client_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audioclient/midi_client_test.cpp
  LIBS zx_audioclient zx_win32 zx_machine zx_base)
if(TARGET midi_client_tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>")
  target_include_directories(midi_client_tests PRIVATE ${PROJECT_SOURCE_DIR}/sim/simhost/include)
  add_dependencies(midi_client_tests simhost)
endif()

# Kernel-streaming requests naming buffers their caller cannot reach: in
# this process and through simhost.
zx_test(NAME ks_buffer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audioclient/ks_foreign_buffer_test.cpp
  LIBS zx_audioclient zx_testmachine zx_win32 zx_machine zx_base)
if(TARGET ks_buffer_tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>")
  target_include_directories(ks_buffer_tests PRIVATE ${PROJECT_SOURCE_DIR}/sim/simhost/include)
  add_dependencies(ks_buffer_tests simhost)
endif()
