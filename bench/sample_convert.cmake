zx_bench(NAME sample_convert_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sample_convert_bench.cpp LIBS tavrinzx8)
