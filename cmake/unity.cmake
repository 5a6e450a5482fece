# Unity builds: with ZX_UNITY=ON each target compiles its sources in
# batches of up to ZX_UNITY_BATCH, one translation unit per batch (CMake's
# UNITY_BUILD; where the target has a precompiled header, each batch starts
# with it). A cold build takes about a quarter less time with gcc, a tenth
# less with clang's sanitizer build; the developer build keeps it off,
# where an edit recompiles one source rather than its batch.
#
# A batch is one translation unit, so whatever one source declares at file
# scope is seen by the sources after it:
# - a source whose file-scope names clash with another's, or whose headers
#   cannot share a unit with another's, builds alone (the list below);
# - a source that could change what a later one means without an error (a
#   using-directive or using-declaration, a #define or #pragma) ends its
#   batch, found by reading the sources when the build is configured.
# Batches are formed in the order of the target's sources (UNITY_GROUP), so
# that a source never follows one of those in a batch.

option(ZX_UNITY "Compile each target's sources in batches (unity build)" OFF)
set(ZX_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

set(zx_unity_skip
  # Headers of the kernel side (kernel/, portcls/, the driver's), which
  # cannot share a unit with a source that includes the Win32 ones.
  coreif/tests/support/card_events.cpp
  coreif/tests/support/card_probe.cpp
  # Calls into the engine's exports, which only the programs that bind
  # them link: batched, they would come along with their neighbours into
  # programs that need only those.
  controlpanel/src/CardInst.cpp
  controlpanel/src/TbMain.cpp
  controlpanel/src/dsm2hlp.cpp
  # A file-local function that another source of the target defines too,
  # or that a header of another source declares: in one unit the calls
  # would see both and could pick the other without an error.
  dspengine/model/dsm_gains.cpp
  dspengine/tests/instance_events_test.cpp
  dspengine/tests/mixer_audio_test.cpp
  dspengine/tests/mixer_build_test.cpp
  driver/asio/asio_protocol.cpp
  driver/asio/asio_stream.cpp
  driver/clock/dsp_image.cpp
  driver/dma/block_multichannel.cpp
  driver/dma/dma_buffers.cpp
  driver/firmware/fw_upload.cpp
  driver/mixer/mixer_dsp.cpp
  driver/mixer/mixer_route.cpp
  driver/pair/pair.cpp
  driver/pair/pair_format.cpp
  driver/pnp/fpga_reset.cpp
  driver/ports/miniport_base.cpp
  driver/spi/spi.cpp
  driver/tests/asio_clocks_test.cpp
  driver/tests/asio_device_test.cpp
  driver/tests/dma_start_test.cpp
  driver/tests/firmware_upload_test.cpp
  driver/tests/hardware_test.cpp
  driver/tests/multichannel_stream_test.cpp
  driver/tests/pnp_test.cpp
  driver/tests/sample_convert_test.cpp
  driver/tests/wave_stream_test.cpp
  driver/worker/worker.cpp
  platform/kernel/src/mm/pool.cpp
  platform/kernel/src/ps/process_client.cpp
  platform/portcls/src/ks_dispatch.cpp
  platform/win32/src/psapi.cpp
  platform/win32/src/setupapi.cpp
  service/src/sesntfy.cpp
  setup/app/src/DataTreeView.cpp
  sim/card/src/card.cpp
  sim/simhost/src/plug_requests.cpp
  tests/iotest/io_hostile_test.cpp
  tests/iotest/io_lock_test.cpp
  tests/iotest/io_rundown_test.cpp
  tests/iotest/io_scenario_test.cpp
  # File-local constants, types or variables that another source of the
  # target defines too (the driver's tests: all but one define kZx8).
  driver/tests/coreif_card_test.cpp
  driver/tests/coreif_device_test.cpp
  driver/tests/coreif_pair_test.cpp
  driver/tests/mixer_test.cpp
  driver/tests/pair_card_test.cpp
  driver/tests/pair_test.cpp
  driver/tests/tdm_claims_test.cpp
  driver/tests/tdm_output_test.cpp
  driver/tests/wave_pairs_card_test.cpp
  controlpanel/src/Slider.cpp
  coreif/tests/dcif_test.cpp
  platform/kernel/tests/io_test.cpp
  platform/win32/src/shutdown.cpp
  platform/win32/tests/window_mt_test.cpp
  service/src/sysreq.cpp
  # GCC's -Wsubobject-linkage: a class derived from a file-local one is
  # accepted only in the main file.
  platform/portcls/tests/ks_test.cpp
)
list(TRANSFORM zx_unity_skip PREPEND ${CMAKE_SOURCE_DIR}/)

# Lines that reach past the end of the source that holds them.
set(zx_unity_leak_re
  "^[ \t]*(using[ \t]+namespace[ \t]|#[ \t]*(define|pragma)[ \t])|^using[ \t]+[A-Za-z_:]+[ \t]*;")
set(zx_unity_harmless_re
  "using[ \t]+namespace[ \t]+std::(chrono_|string_)?literals[ \t]*;|#[ \t]*pragma[ \t]+(once|pack)")

function(zx_unity_ends_batch src out)
  file(STRINGS ${src} lines REGEX "${zx_unity_leak_re}")
  list(FILTER lines EXCLUDE REGEX "${zx_unity_harmless_re}")
  if(lines)
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

function(zx_unity_apply)
  zx_compiled_targets(targets)
  foreach(t IN LISTS targets)
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(srcs ${t} SOURCES)
    set(batch 0)
    set(count 0)
    foreach(src IN LISTS srcs)
      if(src MATCHES "^\\$<" OR NOT src MATCHES "\\.(c|cc|cpp|cxx)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE)
      # The listed sources, and those that build without the precompiled
      # header, build alone.
      if(src IN_LIST zx_unity_skip OR src IN_LIST zx_pch_skip)
        set_source_files_properties(${src} TARGET_DIRECTORY ${t}
          PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        continue()
      endif()
      # Source properties belong to the directory: a source that two of its
      # targets share carries the group of the last, which the other target
      # does not use, and builds alone there.
      set_source_files_properties(${src} TARGET_DIRECTORY ${t}
        PROPERTIES UNITY_GROUP ${t}_${batch})
      math(EXPR count "${count} + 1")
      zx_unity_ends_batch(${src} ends)
      if(ends OR count GREATER_EQUAL ZX_UNITY_BATCH)
        math(EXPR batch "${batch} + 1")
        set(count 0)
      endif()
    endforeach()
  endforeach()
endfunction()

if(ZX_UNITY)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zx_unity_apply)
endif()
