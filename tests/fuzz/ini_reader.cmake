zx_fuzz(NAME ini_reader_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ini_reader_fuzz.cpp
  LIBS zx_shared
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/ini_reader_corpus)
# The ini back end is the settings store's own: its header lies in src/.
foreach(t ini_reader_fuzz ini_reader_fuzz_replay)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/shared/src)
  endif()
endforeach()
