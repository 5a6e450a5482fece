# Helpers shared by every component.
#
# zx_library(NAME <target> [STATIC|SHARED] [SOURCES ...] [GLOB_DIRS ...]
#            [PUBLIC_INCLUDE ...] [LIBS ...])
#   Sources are the listed files plus every *.cpp/*.c under GLOB_DIRS.
# zx_test(NAME <target> SOURCES ... [LIBS ...] [CONCURRENCY] [LABELS ...])
#   A GoogleTest binary registered with ctest. CONCURRENCY labels it
#   'concurrency' (these also run under ThreadSanitizer).
# zx_bench(NAME <target> SOURCES ... [LIBS ...])
# zx_fuzz(NAME <target> SOURCES ... [LIBS ...] [INCLUDE dir ...] [CORPUS dir])
#   A ctest test <target>_replay that replays the seed corpus through the
#   target's LLVMFuzzerTestOneInput; with ZX_FUZZ (clang) also the libFuzzer
#   binary <target>, listed in fuzz-targets.txt, linking the same objects
#   (the OBJECT library <target>_objects).
#
# Every test ctest runs (each discovered case, each replay) starts through
# cmake/test_root.sh: its own fresh machine root in ZX8_MACHINE (and
# XDG_STATE_HOME), so that no test can reach the user's machine; ctest
# also sets ZX_UNDER_CTEST=1.

set(ZX_TEST_ROOT_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/test_root.sh)
# The cases known to run long, for ctest to start first (see the file).
set(ZX_TEST_COSTS ${CMAKE_CURRENT_LIST_DIR}/test_costs.cmake)

function(zx_library)
  cmake_parse_arguments(A "STATIC;SHARED;INTERFACE" "NAME" "SOURCES;GLOB_DIRS;PUBLIC_INCLUDE;LIBS" ${ARGN})
  set(srcs ${A_SOURCES})
  foreach(d IN LISTS A_GLOB_DIRS)
    file(GLOB_RECURSE g CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
    list(APPEND srcs ${g})
  endforeach()
  if(A_INTERFACE)
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${A_PUBLIC_INCLUDE})
    target_link_libraries(${A_NAME} INTERFACE ${A_LIBS})
    return()
  endif()
  if(A_SHARED)
    add_library(${A_NAME} SHARED ${srcs})
  else()
    add_library(${A_NAME} STATIC ${srcs})
  endif()
  target_include_directories(${A_NAME} PUBLIC ${A_PUBLIC_INCLUDE})
  target_link_libraries(${A_NAME} PUBLIC ${A_LIBS})
endfunction()

# SERIAL: the tests stream in real time against a machine in another
# process, so ctest runs each alone.
function(zx_test)
  cmake_parse_arguments(A "CONCURRENCY;SERIAL" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(ZX_CONCURRENCY_ONLY AND NOT A_CONCURRENCY)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(labels ${A_LABELS})
  if(A_CONCURRENCY)
    list(APPEND labels concurrency)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
            ENVIRONMENT_MODIFICATION "ZX_UNDER_CTEST=set:1")
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  # gtest_discover_tests runs the listing and every case through it.
  set_target_properties(${A_NAME} PROPERTIES CROSSCOMPILING_EMULATOR ${ZX_TEST_ROOT_LAUNCHER})
  gtest_discover_tests(${A_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
  set_property(GLOBAL APPEND PROPERTY ZX_TEST_TARGETS ${A_NAME})
  # Read after every listing of the folder, so that its cases are known.
  get_property(costed DIRECTORY PROPERTY ZX_TEST_COSTS_READ)
  if(NOT costed)
    set_property(DIRECTORY PROPERTY ZX_TEST_COSTS_READ TRUE)
    cmake_language(DEFER CALL set_property DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ZX_TEST_COSTS})
  endif()
endfunction()

function(zx_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT ZX_BENCH OR ZX_CONCURRENCY_ONLY OR ZX_SANITIZE)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

function(zx_fuzz)
  cmake_parse_arguments(A "" "NAME;CORPUS" "SOURCES;LIBS;INCLUDE" ${ARGN})
  if(ZX_CONCURRENCY_ONLY)
    return()
  endif()
  # The target's sources compile once, for the replay and the libFuzzer
  # program alike (with ZX_FUZZ every object carries the coverage), and the
  # replay's main once for every target.
  add_library(${A_NAME}_objects OBJECT ${A_SOURCES})
  target_link_libraries(${A_NAME}_objects PRIVATE ${A_LIBS})
  target_include_directories(${A_NAME}_objects PRIVATE ${A_INCLUDE})
  if(NOT TARGET zx_fuzz_replay_main)
    add_library(zx_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  endif()
  if(ZX_FUZZ)
    add_executable(${A_NAME} $<TARGET_OBJECTS:${A_NAME}_objects>)
    target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY ZX_FUZZ_TARGETS ${A_NAME})
    if(A_CORPUS)
      set_property(TARGET ${A_NAME} PROPERTY ZX_CORPUS ${A_CORPUS})
      file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${A_NAME} ${A_CORPUS}\n")
    else()
      file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${A_NAME} -\n")
    endif()
  endif()
  add_executable(${A_NAME}_replay $<TARGET_OBJECTS:${A_NAME}_objects> $<TARGET_OBJECTS:zx_fuzz_replay_main>)
  target_link_libraries(${A_NAME}_replay PRIVATE ${A_LIBS})
  add_test(NAME ${A_NAME}_replay COMMAND ${ZX_TEST_ROOT_LAUNCHER} $<TARGET_FILE:${A_NAME}_replay> ${A_CORPUS})
  set_tests_properties(${A_NAME}_replay PROPERTIES LABELS fuzz TIMEOUT 120 ENVIRONMENT "ZX_UNDER_CTEST=1")
endfunction()

# zx_component(NAME <lib> [LIBS ...] [TEST_LIBS ...])
#   A component folder laid out as include/, src/, tests/: the library is
#   every source under src/ (an interface library while there is none);
#   tests/*_test.cpp form <lib>_tests, and tests/*_mt_test.cpp form
#   <lib>_mt_tests, labelled 'concurrency'. Adding a file needs no edit here.
function(zx_component)
  cmake_parse_arguments(A "" "NAME" "LIBS;TEST_LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp ${dir}/src/*.c)
  if(srcs)
    add_library(${A_NAME} STATIC ${srcs})
    target_include_directories(${A_NAME} PUBLIC ${dir}/include PRIVATE ${dir}/src)
    target_link_libraries(${A_NAME} PUBLIC ${A_LIBS})
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${dir}/include)
    target_link_libraries(${A_NAME} INTERFACE ${A_LIBS})
  endif()
  zx_unit_tests(PREFIX ${A_NAME} DIR ${dir} LIBS ${A_NAME} ${A_TEST_LIBS} INCLUDE ${dir}/tests ${dir}/src)
endfunction()

# zx_unit_tests(PREFIX <name> DIR <dir> LIBS ... [INCLUDE ...])
#   <dir>/tests/*_test.cpp form <name>_tests; *_mt_test.cpp form
#   <name>_mt_tests, labelled 'concurrency'; tests/support/*.cpp go into both.
function(zx_unit_tests)
  cmake_parse_arguments(A "" "PREFIX;DIR" "LIBS;INCLUDE" ${ARGN})
  file(GLOB unit CONFIGURE_DEPENDS ${A_DIR}/tests/*_test.cpp)
  file(GLOB mt CONFIGURE_DEPENDS ${A_DIR}/tests/*_mt_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${A_DIR}/tests/support/*.cpp)
  if(mt)
    list(REMOVE_ITEM unit ${mt})
  endif()
  if(unit)
    zx_test(NAME ${A_PREFIX}_tests SOURCES ${unit} ${support} LIBS ${A_LIBS})
    if(TARGET ${A_PREFIX}_tests)
      target_include_directories(${A_PREFIX}_tests PRIVATE ${A_INCLUDE})
    endif()
  endif()
  if(mt)
    zx_test(NAME ${A_PREFIX}_mt_tests CONCURRENCY SOURCES ${mt} ${support} LIBS ${A_LIBS})
    target_include_directories(${A_PREFIX}_mt_tests PRIVATE ${A_INCLUDE})
  endif()
endfunction()
