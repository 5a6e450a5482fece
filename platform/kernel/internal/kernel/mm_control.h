// Physical memory for the rest of the platform, and its accounting (no driver includes this).
#pragma once

#include <string>
#include "kernel/mm.h"

namespace kernel::mm {

// Physical memory for other parts of the platform (common buffers of DMA
// adapters, device memory): whole pages placed by the constraints, zeroed
// or filled with 0xA5; nullptr when no run fits.
void* allocate_physical(SIZE_T bytes, const machine::PhysicalConstraints& where, machine::PageUse use, bool zero);
// Purges every view of the pages, then frees them; false when the address
// is not the start of such memory.
bool free_physical(void* base);

struct Stats {
    size_t physical_allocations = 0;  // contiguous memory and other runs alive
    uint64_t physical_bytes = 0;
    size_t locked_mdls = 0;  // MDLs whose pages are locked
    size_t views = 0;        // views in every process
};
Stats stats();

// Machine shutdown: ends every process (their views go), frees the
// physical memory still allocated and forgets the locked MDLs. Returns
// the report of what was left ("" when nothing).
std::string shutdown();

}  // namespace kernel::mm
