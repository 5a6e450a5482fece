zx_fuzz(NAME machine_description_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/machine_description_fuzz.cpp
  LIBS zx_machine
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/machine_description)
