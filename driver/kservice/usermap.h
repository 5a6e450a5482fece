// Caller buffers and user mappings of the driver.
//
// Buffers: LockCallerBuffer locks a buffer of the calling process for the
// driver's use and gives its system address; a bad address gives none.
//
// Mappings: MapToCaller shows memory the driver allocated page-aligned for
// the purpose (AllocContiguous, common buffers) to the calling process and
// returns the user address of the kernel address. The platform maps only
// whole pages of such memory (any other memory gives none), purges every
// view of memory that is freed, and unmaps a process's views when it ends.
// Unmap a view in the process that owns it before freeing its memory.
#pragma once

#include <wdm.h>

// Refused (none) at DISPATCH_LEVEL and above. Builds an MDL (tag "UNI "),
// probes and locks the pages for modify access as a user-mode buffer
// (a fault gives none), and maps them into system space (cached, normal
// priority, not executable) unless the MDL already has a system address.
PVOID LockCallerBuffer(PVOID address, ULONG length, PMDL* mdl);
// Refused above DISPATCH_LEVEL. Unlocks and frees the MDL.
void UnlockCallerBuffer(PVOID address, PMDL mdl);

// Zeroed contiguous memory below 4 GB, whole pages; nullptr when none.
PVOID AllocContiguous(SIZE_T size);
void FreeContiguous(PVOID address);

// Maps the physical pages of [kernelAddress, + size) into the calling
// process (a shared view; protection PAGE_READWRITE 4 or PAGE_READONLY 2)
// and returns the view address plus the kernel address's offset within its
// page; nullptr when the memory cannot be mapped there.
PVOID MapToCaller(PVOID kernelAddress, SIZE_T size, ULONG protection);
// Unmaps the view holding the user address from the calling process.
NTSTATUS UnmapFromCaller(PVOID userAddress);

// A view and the process it was made in.
struct MAPPING_RECORD {
    PVOID UserAddress;
    PEPROCESS Process;
};
static_assert(sizeof(MAPPING_RECORD) == 16);

// MapToCaller that also records the calling process; the record is from
// pool (tag "UNI "). nullptr when the mapping failed.
MAPPING_RECORD* MapToCallerRecord(PVOID kernelAddress, SIZE_T size, ULONG protection);
// Unmaps the view when called from the recorded process (elsewhere the
// address means nothing: that process's memory is left alone, and the view
// goes when its memory is freed or its process ends), then frees the
// record. Returns TRUE when the view was unmapped.
BOOLEAN UnmapRecord(MAPPING_RECORD* record);
