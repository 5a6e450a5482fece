zx_bench(NAME dfw_reader_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dfw_reader_bench.cpp
          ${PROJECT_SOURCE_DIR}/controlpanel/tests/support/DfwWriter.cpp
  LIBS controlpanel_units ZLIB::ZLIB)
if(TARGET dfw_reader_bench)
  target_include_directories(dfw_reader_bench PRIVATE ${PROJECT_SOURCE_DIR}/controlpanel/tests)
endif()
