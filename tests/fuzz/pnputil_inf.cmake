zx_fuzz(NAME pnputil_inf_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pnputil_inf_fuzz.cpp ${PROJECT_SOURCE_DIR}/tools/pnputil/inf_package.cpp
  LIBS zx_store setup_units
  INCLUDE ${PROJECT_SOURCE_DIR}/tools/pnputil
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/pnputil_inf)
