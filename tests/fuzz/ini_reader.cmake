# The ini back end is the settings store's own: its header lies in src/.
zx_fuzz(NAME ini_reader_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ini_reader_fuzz.cpp
  LIBS zx_shared
  INCLUDE ${PROJECT_SOURCE_DIR}/shared/src
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/ini_reader_corpus)
