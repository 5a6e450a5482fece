zx_bench(NAME dsm2_engine_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dsm2_engine_bench.cpp
  ${PROJECT_SOURCE_DIR}/coreif/tests/support/card_events.cpp
  LIBS dsm2v14_core zx_testmachine tavrinzx8 zx_simcard)
if(TARGET dsm2_engine_bench)
  target_include_directories(dsm2_engine_bench PRIVATE ${PROJECT_SOURCE_DIR}/coreif/tests)
endif()
