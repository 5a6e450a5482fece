# asiohost and asioreg as programs against a running simhost with the
# driver package installed.
zx_test(NAME asiohost_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/asiohost/asiohost_test.cpp
  LIBS zx_base ${ZX_SNDFILE_LIBRARY})
if(TARGET asiohost_tests)
  target_compile_definitions(asiohost_tests PRIVATE SIMHOST_PATH="$<TARGET_FILE:simhost>"
    PNPUTIL_PATH="$<TARGET_FILE:pnputil>" ASIOREG_PATH="$<TARGET_FILE:asioreg>"
    ASIOHOST_PATH="$<TARGET_FILE:asiohost>" DVASIO11_PATH="$<TARGET_FILE:DVASIO11>"
    PACKAGE_DIR="${PROJECT_SOURCE_DIR}/package")
  add_dependencies(asiohost_tests simhost pnputil asioreg asiohost DVASIO11 cmd)
endif()
