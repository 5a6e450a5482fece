# ZX_DEBUG_INFO: how much debug information every object carries.
#   ""     what the build type gives (RelWithDebInfo and Debug: full)
#   full   -g
#   lines  line tables only: file:line and function names in sanitizer
#          reports and backtraces, without the type and variable
#          information that makes objects large and slow to write and link
#   none   -g0
# Set after the build type's flags, so it overrides their -g; the
# optimisation level and NDEBUG stay the build type's.
set(ZX_DEBUG_INFO "" CACHE STRING "Debug information: full, lines, none or empty for the build type's")
set_property(CACHE ZX_DEBUG_INFO PROPERTY STRINGS "" full lines none)
if(ZX_DEBUG_INFO STREQUAL "full")
  add_compile_options(-g)
elseif(ZX_DEBUG_INFO STREQUAL "lines")
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-gline-tables-only)
  else()
    add_compile_options(-g1)
  endif()
elseif(ZX_DEBUG_INFO STREQUAL "none")
  add_compile_options(-g0)
elseif(NOT ZX_DEBUG_INFO STREQUAL "")
  message(FATAL_ERROR "ZX_DEBUG_INFO: full, lines, none or empty, not '${ZX_DEBUG_INFO}'")
endif()
