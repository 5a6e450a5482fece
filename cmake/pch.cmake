# Precompiled headers for the headers nearly every translation unit parses:
# the standard library, GoogleTest and Qt's widget headers.
#
# A precompiled header is only used with the flags it was built with
# (-fPIC and -fPIE differ, and so do the sanitizers and -O levels, which
# are the same for every target of a build), so each group of targets that
# shares flags reuses the header of one small host target of that group:
#   zx_pch_lib     libraries                    standard library
#   zx_pch_qtlib   libraries linking Qt Widgets + Qt widgets
#   zx_pch_exe     other programs               standard library
#   zx_pch_qtexe   other programs linking them  + Qt widgets
#   zx_pch_test    test programs                + GoogleTest
#   zx_pch_qttest  test programs linking them   + GoogleTest + Qt widgets
# Only system headers go in (the Qt ones through a wrapper generated
# below): none of them reads a macro that changes from target to target,
# and their paths are the same in every checkout, so a warm ccache still
# hits from a fresh clone (scripts/ccache.sh sets the sloppiness ccache
# needs for precompiled headers). GCC's precompiled header differs byte
# for byte from one compile to the next, so the sources' cache entries
# hold only while the cache keeps the header's own entry, which every
# build reads first.
#
# ZX_PCH=OFF builds without them; -Winvalid-pch (with -Werror) fails a
# build whose target cannot use its group's header instead of letting it
# parse the headers again unnoticed.

option(ZX_PCH "Precompile the common system headers" ON)

set(ZX_PCH_STD
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint>
  <cstdio> <cstdlib> <cstring> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <set> <string> <string_view> <thread>
  <vector>)
set(ZX_PCH_GTEST <gtest/gtest.h>)
# Qt's widget headers, through a wrapper that drops the 'signals' and
# 'slots' keyword macros afterwards: the header now comes before every
# source of a target that links Qt, and sources that include no Qt header
# use those words as names. The project writes neither keyword.
set(zx_pch_qt_headers
  QApplication QCheckBox QEvent QFrame QImage QKeyEvent QLabel QLineEdit
  QMouseEvent QPainter QPointer QPushButton QTimer QWidget)
list(TRANSFORM zx_pch_qt_headers PREPEND "#include <")
list(TRANSFORM zx_pch_qt_headers APPEND ">")
list(JOIN zx_pch_qt_headers "\n" zx_pch_qt_headers)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/zx_pch_qt.h
  CONTENT "#pragma once\n${zx_pch_qt_headers}\n#undef signals\n#undef slots\n")
set(ZX_PCH_QT <zx_pch_qt.h>)

# Sources that build without the header:
# - a test that its headers bring in no Qt, which a Qt header put before it
#   would defeat;
# - with GCC before 13, which does not keep the standard headers' own
#   warning pragmas in a precompiled header (char_traits.h then no longer
#   silences its false -Warray-bounds and -Wstringop-* reports on inlined
#   string copies, and -Werror fails these sources; a source that meets it
#   later, with cmake_pch.hxx in the report's include chain, goes here).
set(zx_pch_skip shared/tests/QtFreeHeaders_test.cpp)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND zx_pch_skip
    dspengine/tests/mixer_links_test.cpp
    platform/machine/tests/registry_mt_test.cpp
    platform/win32/src/process.cpp
    setup/tests/DrvInfo_test.cpp
    setup/tests/child/setup_test_child.cpp
    setup/tests/log_test.cpp
    tests/dsm2cli/dsm2cli_test.cpp
    tests/usersession/usersession_test.cpp)
endif()
list(TRANSFORM zx_pch_skip PREPEND ${CMAKE_SOURCE_DIR}/)

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # ccache hashes the precompiled header instead of its preprocessed text.
  set(zx_pch_flags -fpch-preprocess)
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Without it the header's build time is part of the header, and ccache
  # cannot reuse what was compiled against it.
  set(zx_pch_flags -Xclang -fno-pch-timestamp)
endif()

# zx_pch_host(<name> EXECUTABLE|LIBRARY HEADERS ... LIBS ...)
function(zx_pch_host name kind)
  cmake_parse_arguments(A "" "" "HEADERS;LIBS" ${ARGN})
  set(src ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  if(kind STREQUAL "EXECUTABLE")
    file(CONFIGURE OUTPUT ${src} CONTENT "int main() { return 0; }\n")
    add_executable(${name} EXCLUDE_FROM_ALL ${src})
  else()
    file(CONFIGURE OUTPUT ${src} CONTENT "void ${name}_anchor() {}\n")
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${src})
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_BINARY_DIR}/pch)
  zx_pch_flags(${name})
  list(TRANSFORM A_HEADERS PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
  list(TRANSFORM A_HEADERS APPEND ">")
  target_precompile_headers(${name} PRIVATE ${A_HEADERS})
endfunction()

function(zx_pch_flags target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${zx_pch_flags}>)
endfunction()

# Every library or test a target links, directly or through the
# libraries it links (the names as written, generator expressions aside).
function(zx_pch_closure target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    set(deps "")
    if(t STREQUAL target)
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    get_target_property(ideps ${t} INTERFACE_LINK_LIBRARIES)
    foreach(d IN LISTS deps ideps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
      if(d AND NOT d MATCHES "^\\$<" AND NOT d MATCHES "-NOTFOUND$")
        list(APPEND todo ${d})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(zx_pch_targets dir out)
  get_property(ts DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(s IN LISTS subs)
    zx_pch_targets(${s} more)
    list(APPEND ts ${more})
  endforeach()
  set(${out} ${ts} PARENT_SCOPE)
endfunction()

# Every target of the tree that compiles sources, the precompiled headers'
# own hosts aside.
function(zx_compiled_targets out)
  zx_pch_targets(${CMAKE_SOURCE_DIR} all)
  set(kept "")
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    if(NOT t MATCHES "^zx_pch_" AND
       type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      list(APPEND kept ${t})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# Runs once every component has added its targets. A host builds only
# for the targets that reuse its header.
function(zx_pch_apply)
  zx_pch_host(zx_pch_lib LIBRARY HEADERS ${ZX_PCH_STD})
  zx_pch_host(zx_pch_qtlib LIBRARY HEADERS ${ZX_PCH_STD} ${ZX_PCH_QT}
    LIBS Qt6::Widgets)
  zx_pch_host(zx_pch_exe EXECUTABLE HEADERS ${ZX_PCH_STD})
  zx_pch_host(zx_pch_qtexe EXECUTABLE HEADERS ${ZX_PCH_STD} ${ZX_PCH_QT}
    LIBS Qt6::Widgets)
  zx_pch_host(zx_pch_test EXECUTABLE HEADERS ${ZX_PCH_STD} ${ZX_PCH_GTEST}
    LIBS GTest::gtest GTest::gmock Threads::Threads)
  zx_pch_host(zx_pch_qttest EXECUTABLE HEADERS ${ZX_PCH_STD} ${ZX_PCH_GTEST} ${ZX_PCH_QT}
    LIBS GTest::gtest GTest::gmock Threads::Threads Qt6::Widgets)

  get_property(fuzz GLOBAL PROPERTY ZX_FUZZ_TARGETS)
  zx_compiled_targets(targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(vis ${t} CXX_VISIBILITY_PRESET)
    # Targets with flags of their own (libFuzzer programs, hidden
    # visibility) cannot share a group's header.
    if(t IN_LIST fuzz OR vis)
      continue()
    endif()
    zx_pch_closure(${t} libs)
    set(qt "")
    set(kind lib)
    # The Qt groups have Qt6::Widgets' macros and flags; a target that
    # links less of Qt (the skin tool) matches no group.
    if(Qt6::Widgets IN_LIST libs)
      set(qt qt)
    elseif(libs MATCHES "(^|;)Qt6::")
      continue()
    endif()
    if(type STREQUAL "EXECUTABLE")
      set(kind exe)
      if(GTest::gtest IN_LIST libs)
        set(kind test)
      endif()
    endif()
    zx_pch_flags(${t})
    target_precompile_headers(${t} REUSE_FROM zx_pch_${qt}${kind})
    if(qt)
      # ccache preprocesses clang's sources with the header's include line,
      # which names the generated Qt wrapper.
      target_include_directories(${t} PRIVATE ${CMAKE_BINARY_DIR}/pch)
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(srcs ${t} SOURCES)
    foreach(src IN LISTS srcs)
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE)
      if(src IN_LIST zx_pch_skip)
        set_source_files_properties(${src} TARGET_DIRECTORY ${t}
          PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()

if(ZX_PCH)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zx_pch_apply)
endif()
