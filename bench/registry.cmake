zx_bench(NAME registry_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_bench.cpp LIBS zx_machine zx_win32)
