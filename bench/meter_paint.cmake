zx_bench(NAME meter_paint_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/meter_paint_bench.cpp
  LIBS controlpanel_units)
if(TARGET meter_paint_bench)
  target_include_directories(meter_paint_bench PRIVATE ${PROJECT_SOURCE_DIR}/controlpanel/tests)
endif()
