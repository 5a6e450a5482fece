# simhost with cards on its PCI bus, read by another process: the cards'
# recorded start-up outcomes in the registry, and the README's run command.
zx_test(NAME cards_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cards/simhost_cards_test.cpp
  LIBS zx_win32 zx_machine zx_base)
if(TARGET cards_tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>")
  add_dependencies(cards_tests simhost)
endif()
