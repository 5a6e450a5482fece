# The card's DSP on the real path, in this process: a card of the test
# machine streamed by the ASIO library, the engine over the core-interface
# library and the driver setting its mixer, the card's inputs fed known
# signals and its outputs and recordings measured.
zx_test(NAME carddsp_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/carddsp/carddsp_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/carddsp/card_signals.cpp
  LIBS zx_simcard)
if(TARGET carddsp_tests)
  zx_com_host(carddsp_tests zx_ui zx_asiosdk)
  target_link_libraries(carddsp_tests PRIVATE zx_testmachine dsm2v14_core Qt6::Widgets)
  target_include_directories(carddsp_tests PRIVATE ${PROJECT_SOURCE_DIR}/asio/tests/host)
  add_dependencies(carddsp_tests DVASIO11)
  zx_build_paths(ZX_DVASIO11 "$<TARGET_FILE:DVASIO11>")
endif()
