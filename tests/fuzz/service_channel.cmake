zx_fuzz(NAME service_channel_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/service_channel_fuzz.cpp
  LIBS zx_simhost
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/service_channel)
