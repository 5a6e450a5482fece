zx_fuzz(NAME pnputil_parser_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pnputil_parser_fuzz.cpp
  LIBS setup_units
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/pnputil_parser)
