zx_fuzz(NAME user_requests_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/user_requests_fuzz.cpp
  LIBS zx_simhost
  INCLUDE ${PROJECT_SOURCE_DIR}/sim/simhost/src
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/user_requests)
