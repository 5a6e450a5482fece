// The I/O manager's view of the requestor's process: its address space
// decides which buffers a request may name.
#include "io/io_internal.h"
#include "kernel/mm.h"
#include "kernel/ps.h"

namespace kernel::io {

PEPROCESS current_process() { return PsGetCurrentProcess(); }

ULONG process_id(PEPROCESS process) {
    return process ? static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetProcessId(process))) : 0;
}

void probe_user_buffer(const void* address, ULONG length, bool write) {
    if (write)
        ProbeForWrite(const_cast<void*>(address), length, 1);
    else
        ProbeForRead(address, length, 1);
}

PMDL lock_user_buffer(void* address, ULONG length, bool write) {
    PMDL mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
    if (!mdl) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    try {
        MmProbeAndLockPages(mdl, UserMode, write ? IoWriteAccess : IoReadAccess);
    } catch (const NtStatusException&) {
        IoFreeMdl(mdl);
        throw;
    }
    return mdl;
}

void unlock_user_buffer(PMDL mdl) {
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
}

}  // namespace kernel::io
