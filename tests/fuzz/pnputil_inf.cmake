zx_fuzz(NAME pnputil_inf_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pnputil_inf_fuzz.cpp ${PROJECT_SOURCE_DIR}/tools/pnputil/inf_package.cpp
  LIBS zx_store setup_units
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/pnputil_inf)
foreach(t pnputil_inf_fuzz pnputil_inf_fuzz_replay)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tools/pnputil)
  endif()
endforeach()
