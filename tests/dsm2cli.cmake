# dsm2cli, a program of its own, against a running simhost on which the
# driver package is installed: while asiohost streams a tone through a
# ZX8, a print and a set leave the card playing and the set is heard in
# the card's recording. They stream in real time: each test runs alone.
zx_test(NAME dsm2cli_tests SERIAL
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dsm2cli/dsm2cli_test.cpp
  LIBS ${ZX_SNDFILE_LIBRARY} zx_base)
if(TARGET dsm2cli_tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>" PNPUTIL_PATH "$<TARGET_FILE:pnputil>"
    ASIOREG_PATH "$<TARGET_FILE:asioreg>" ASIOHOST_PATH "$<TARGET_FILE:asiohost>"
    DVASIO11_PATH "$<TARGET_FILE:DVASIO11>" DSM2CLI_PATH "$<TARGET_FILE:dsm2cli>"
    PACKAGE_DIR "${CMAKE_BINARY_DIR}/package")
  add_dependencies(dsm2cli_tests simhost pnputil asioreg asiohost DVASIO11 cmd dsm2cli driver_package)
endif()
