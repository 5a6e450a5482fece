# The firmware upload's Intel HEX record handler over a 4 MiB image's
# records beside a memcpy of the same text.
zx_bench(NAME fw_hex_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_hex_bench.cpp LIBS tavrinzx8)
if(TARGET fw_hex_bench)
  target_include_directories(fw_hex_bench PRIVATE ${PROJECT_SOURCE_DIR}/driver)
endif()
