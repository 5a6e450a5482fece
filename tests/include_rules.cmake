# The deliverables reach the platform only through the headers a Windows
# build has.
zx_test(NAME include_rules_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/include_rules/include_rules.cpp ${CMAKE_CURRENT_SOURCE_DIR}/include_rules/include_rules_test.cpp
  LIBS zx_base)
if(TARGET include_rules_tests)
  zx_build_paths(ZX_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
endif()
