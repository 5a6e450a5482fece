zx_fuzz(NAME window_records_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_records_fuzz.cpp
  LIBS zx_simhost
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/window_records)
foreach(t window_records_fuzz window_records_fuzz_replay)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/sim/simhost/src)
  endif()
endforeach()
