# An automation click through simhost to its handler's run in another
# process, beside a bare host-protocol round trip (bench/automation_click_bench.cpp).
zx_bench(NAME automation_click_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/automation_click_bench.cpp
  LIBS zx_simhost zx_ui zx_machine)
