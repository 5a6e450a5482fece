# In-process servers and their hosts.
#
# A server (zx_inproc_server NAME <target> [OUTPUT_NAME <file stem>]
# SOURCES ... [LIBS ...] [HEADERS_OF <platform libs>]) is a shared library that links no platform
# library: the platform is the process's system layer, so the server binds
# to the one copy of it in the host, as a DLL binds to the system DLLs of
# the process that loads it. Its own code is hidden; only the functions it
# marks with COM_EXPORT are exported.
#
# A host (zx_com_host <target> [more platform libs]) carries the whole
# platform and exports its symbols,
# so that a server it loads finds every platform call it makes.

function(zx_inproc_server)
  cmake_parse_arguments(A "" "NAME;OUTPUT_NAME" "SOURCES;LIBS;HEADERS_OF" ${ARGN})
  add_library(${A_NAME} SHARED ${A_SOURCES})
  set_target_properties(${A_NAME} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN OFF PREFIX "")
  # Unique symbols would pin the library in memory: a server unloads when
  # DllCanUnloadNow says so.
  target_compile_options(${A_NAME} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  if(A_OUTPUT_NAME)
    set_target_properties(${A_NAME} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  # Headers only: the symbols come from the host.
  foreach(lib zx_com zx_win32 zx_machine zx_base ${A_HEADERS_OF})
    target_include_directories(${A_NAME} PRIVATE $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS})
endfunction()

function(zx_com_host target)
  set(libs zx_com zx_win32 zx_machine zx_base)
  foreach(lib ${ARGN})
    list(PREPEND libs ${lib})
  endforeach()
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  set(opts "LINKER:--whole-archive")
  foreach(lib IN LISTS libs)
    list(APPEND opts "$<TARGET_FILE:${lib}>")
  endforeach()
  list(APPEND opts "LINKER:--no-whole-archive")
  target_link_options(${target} PRIVATE ${opts})
  target_link_libraries(${target} PRIVATE ${libs})
  add_dependencies(${target} ${libs})
endfunction()
