zx_bench(NAME kernel_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kernel_bench.cpp LIBS zx_kernel zx_testmachine)
