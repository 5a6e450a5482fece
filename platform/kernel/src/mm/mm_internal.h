// Internal state of the memory manager and the processes shared by their
// sources.
#pragma once

#include <mutex>
#include <string>

#include "kernel/mm.h"
#include "kernel/ps.h"

namespace kernel {

// Serialises every change of a view (map, unmap, purge, process end) and
// the free of physical memory, so that no view of freed pages can appear
// between a purge and the free.
std::recursive_mutex& view_mutex();

// Views of a process: the bookkeeping that every process kind shares.
struct ViewAccess {
    // Maps whole pages of one live mappable run; refuses other pages with
    // STATUS_ACCESS_DENIED.
    static NTSTATUS map(Process& process, uint64_t physical, SIZE_T bytes, bool writable, ULONG_PTR desired,
                        ULONG_PTR* base);
    // Unmaps the view holding the address; STATUS_NOT_MAPPED_VIEW when none.
    static NTSTATUS unmap(Process& process, ULONG_PTR address);
    // Unmaps every view of any process that shows a page of the range;
    // returns how many there were. Caller holds view_mutex().
    static size_t purge(uint64_t physical, uint64_t bytes);
    // Unmaps every view of the process. Caller holds view_mutex().
    static void unmap_all(Process& process);
};

// Views in this host process (the kinds whose programs run here): maps the
// physical pages from the arena's descriptor, at desired when not 0.
NTSTATUS map_pages_in_host(uint64_t physical, SIZE_T bytes, bool writable, ULONG_PTR desired, ULONG_PTR* base);
// Unmaps them. revoked: the range is kept inaccessible instead (a stale
// pointer faults rather than reaching what the host maps there next);
// returns true when it was, and the caller unmaps it at its end.
bool unmap_pages_in_host(ULONG_PTR base, SIZE_T bytes, bool revoked);

// Every process object alive, for purges and the shutdown.
std::vector<std::shared_ptr<Process>> live_processes();

}  // namespace kernel
