// Test controls and accounting of the pool (no driver includes this).
#pragma once

#include <cstddef>
#include <string>
#include <vector>
#include "kernel/ex.h"

namespace kernel::pool {

struct TagStats {
    ULONG tag = 0;
    size_t live_count = 0;
    size_t live_bytes = 0;
    size_t total_allocations = 0;  // since boot
};

// "UNI1"; unprintable bytes as \xNN.
std::string tag_name(ULONG tag);
TagStats stats(ULONG tag);
// Every tag allocated since boot (or still live), sorted by tag name.
std::vector<TagStats> all_stats();
size_t live_count(ULONG tag);
size_t live_allocations();
// "" when nothing is live; else a summary line, one line per tag and one per
// live allocation (address, size, pool type, allocation number).
std::string leak_report();

// The nth allocation from now (1 = the next) fails.
void fail_nth_allocation(size_t n);
// The same, counting only the calling thread's allocations (the DPC, timer
// and worker threads allocate alongside).
void fail_nth_allocation_on_this_thread(size_t n);
// Every allocation with this tag fails until clear_failures().
void fail_tag(ULONG tag);
void clear_failures();

}  // namespace kernel::pool
