zx_fuzz(NAME asio_product_row_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/asio_product_row_fuzz.cpp
  LIBS dvasio11_core
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/asio_product_row)
