# asiohost and asioreg as programs against a running simhost with the
# driver package installed.
# This process is an ASIO host too, loading the library against simhost's
# machine (the card probe only for the model's ramp). The hosts stream in
# real time: each test runs alone.
zx_test(NAME asiohost_tests SERIAL
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/asiohost/asiohost_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/asiohost/asio_xhost_test.cpp
          ${PROJECT_SOURCE_DIR}/asio/tests/host/support/card_probe.cpp
  LIBS tavrinzx8_interface zx_simcard Qt6::Widgets ${ZX_SNDFILE_LIBRARY})
if(TARGET asiohost_tests)
  zx_com_host(asiohost_tests zx_ui zx_asiosdk)
  target_include_directories(asiohost_tests PRIVATE ${PROJECT_SOURCE_DIR}/asio/tests/host
                                                    ${PROJECT_SOURCE_DIR}/sim/testmachine/include)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>" PNPUTIL_PATH "$<TARGET_FILE:pnputil>"
    ASIOREG_PATH "$<TARGET_FILE:asioreg>" ASIOHOST_PATH "$<TARGET_FILE:asiohost>"
    DVASIO11_PATH "$<TARGET_FILE:DVASIO11>" SIMCTL_PATH "$<TARGET_FILE:simctl>"
    PACKAGE_DIR "${CMAKE_BINARY_DIR}/package")
  add_dependencies(asiohost_tests simhost simctl pnputil asioreg asiohost DVASIO11 cmd driver_package)
endif()
