zx_bench(NAME dsp_mixer_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dsp_mixer_bench.cpp LIBS dsm2v14_core zx_simdsp)
if(TARGET dsp_mixer_bench)
  # The standard mixer layout of the engine's tests.
  target_include_directories(dsp_mixer_bench PRIVATE ${PROJECT_SOURCE_DIR}/dspengine/tests)
endif()
