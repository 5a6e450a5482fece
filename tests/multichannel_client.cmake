# The multichannel endpoint from another process: simhost serves a card
# that records its outputs, this test binary streams through the client.
zx_test(NAME multichannel_client_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audioclient/multichannel_client_test.cpp
  LIBS zx_audioclient zx_win32 zx_machine zx_base ${ZX_SNDFILE_LIBRARY})
if(TARGET multichannel_client_tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>")
  target_include_directories(multichannel_client_tests PRIVATE ${PROJECT_SOURCE_DIR}/sim/simhost/include)
  add_dependencies(multichannel_client_tests simhost)
endif()
