zx_bench(NAME dsp_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dsp_bench.cpp LIBS dsm2v14_core zx_simdsp)
