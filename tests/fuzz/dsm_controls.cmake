zx_fuzz(NAME dsm_controls_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsm_controls_fuzz.cpp
  LIBS dsm2v14_core zx_simdsp
  CORPUS ${PROJECT_SOURCE_DIR}/dspengine/tests/data/controls_corpus)
foreach(t dsm_controls_fuzz dsm_controls_fuzz_replay)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/dspengine/tests)
  endif()
endforeach()
