# A card's block interrupt to its DPC's work beside the platform's bare DPC
# queue-to-run (bench/card_interrupt_bench.cpp), on the driver's tests'
# machine with a hand-started card.
zx_bench(NAME card_interrupt_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/card_interrupt_bench.cpp
  LIBS tavrinzx8 zx_simcard zx_testmachine zx_win32 GTest::gtest)
if(TARGET card_interrupt_bench)
  target_include_directories(card_interrupt_bench PRIVATE ${PROJECT_SOURCE_DIR}/driver/tests)
endif()
