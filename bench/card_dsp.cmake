zx_bench(NAME card_dsp_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/card_dsp_bench.cpp LIBS dsm2v14_core zx_simdsp)
