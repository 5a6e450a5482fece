# The tray program's start with eight cards beside the two libraries' own
# initialisation and registration with the same cards.
zx_bench(NAME tray_startup_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray_startup_bench.cpp
  LIBS controlpanel_units dsm2v14_core zx_testmachine tavrinzx8 zx_simcard)
