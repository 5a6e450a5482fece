zx_fuzz(NAME user_requests_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/user_requests_fuzz.cpp
  LIBS zx_simhost
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/user_requests)
if(TARGET user_requests_fuzz)
  target_include_directories(user_requests_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/sim/simhost/src)
endif()
if(TARGET user_requests_fuzz_replay)
  target_include_directories(user_requests_fuzz_replay PRIVATE ${PROJECT_SOURCE_DIR}/sim/simhost/src)
endif()
