// The DMA adapters' accounting, for tests and the shutdown (no driver
// includes this).
#pragma once

#include <cstddef>
#include <string>

#include "kernel/dma.h"

namespace kernel::dma {

struct Stats {
    size_t adapters = 0;        // obtained and not put
    size_t common_buffers = 0;  // allocated and not freed
};
Stats stats();

// The device a live adapter was obtained for (nullptr for none), and the
// highest logical address its common buffers may reach.
PDEVICE_OBJECT device_of(PDMA_ADAPTER adapter);
uint64_t highest_address_of(PDMA_ADAPTER adapter);

// Machine shutdown, before the memory manager's: forgets every adapter and
// buffer (their memory is listed and freed by the pool and the memory
// manager) and returns the report of adapters still held ("" when none).
std::string shutdown();

}  // namespace kernel::dma
