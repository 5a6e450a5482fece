zx_bench(NAME reflist_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/reflist_bench.cpp LIBS tavrinzx8 zx_testmachine)
