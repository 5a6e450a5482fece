# The product's driver package installed with pnputil on a running machine
# and removed again through the setup's pnputil layer.
zx_test(NAME store_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store/package_install_test.cpp
  LIBS setup_units zx_store zx_simhost zx_machine zx_base)
if(TARGET store_tests)
  zx_build_paths(SIMHOST_PATH "$<TARGET_FILE:simhost>" PACKAGE_DIR "${CMAKE_BINARY_DIR}/package")
  add_dependencies(store_tests simhost pnputil cmd driver_package)
endif()
