# A one-word DSP write through the core-interface library beside the bare
# DeviceIoControl round trip on the same card handle.
zx_bench(NAME coreif_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/coreif_bench.cpp LIBS dvcoreif4 zx_testmachine)
