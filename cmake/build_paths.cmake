# zx_build_paths(NAME path [NAME path ...])
#   Paths the tests and programs find at run time (base::build_path) in
#   <build>/build-paths instead of in a compile definition, so that no
#   compile line carries the checkout's path and ccache shares objects
#   between checkouts. A name is given one path only.
function(zx_build_paths)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name path)
    get_property(known GLOBAL PROPERTY ZX_BUILD_PATH_${name} SET)
    if(NOT known)
      set_property(GLOBAL PROPERTY ZX_BUILD_PATH_${name} "${path}")
      set_property(GLOBAL APPEND PROPERTY ZX_BUILD_PATH_NAMES ${name})
      continue()
    endif()
    get_property(known GLOBAL PROPERTY ZX_BUILD_PATH_${name})
    if(NOT known STREQUAL path)
      message(FATAL_ERROR "build path ${name}: ${path} here, ${known} before")
    endif()
  endwhile()
endfunction()

# After every folder: the build-paths file at the top of the build tree.
function(zx_write_build_paths)
  get_property(names GLOBAL PROPERTY ZX_BUILD_PATH_NAMES)
  set(text "")
  foreach(name IN LISTS names)
    get_property(path GLOBAL PROPERTY ZX_BUILD_PATH_${name})
    string(APPEND text "${name}=${path}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/build-paths CONTENT "${text}")
endfunction()

# Qt Test defines the test's build and source folders on every compile line
# of a target linking it, for QFINDTESTDATA, which nothing here uses.
if(TARGET Qt6::Test)
  get_target_property(zx_qt_test_defs Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
  list(FILTER zx_qt_test_defs EXCLUDE REGEX "^QT_TESTCASE_(BUILD|SOURCE)DIR=")
  set_target_properties(Qt6::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${zx_qt_test_defs}")
endif()
