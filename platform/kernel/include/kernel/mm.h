// The memory manager: pages, MDLs, probing of user buffers, contiguous
// memory with physical addresses. Windows names and signatures.
//
// Memory: pool (kernel/ex.h) is host memory without a physical address;
// contiguous memory comes from the machine's simulated physical memory
// (machine/physmem.h), whose pages lie below 4 GB and can be shown to a
// process as views (kernel/section.h). MmGetPhysicalAddress gives 0 for
// memory that is not simulated physical memory.
//
// User buffers: the current process (kernel/ps.h) says which user ranges
// are valid. A bad user address raises STATUS_ACCESS_VIOLATION
// (ExRaiseStatus), caught by the caller's guard:
//
//   PMDL mdl = IoAllocateMdl(user, length, FALSE, FALSE, nullptr);
//   try {
//       MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
//   } catch (const NtStatusException&) {
//       IoFreeMdl(mdl);
//       return STATUS_ACCESS_VIOLATION;
//   }
//   auto* p = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute);
//   ...
//   MmUnlockPages(mdl);
//   IoFreeMdl(mdl);
//
// ProbeForRead / ProbeForWrite also check that the pages are valid user
// memory of the current process (Windows touches them), so that every bad
// address is a catchable fault here rather than a crash of the host.
//
// Misuse is a bug check MEMORY_MANAGEMENT: locking an MDL twice, unlocking
// or mapping one whose pages are not locked, freeing an MDL whose pages are
// still locked, freeing an address that is not the start of contiguous
// memory.
#pragma once

#include <string>

#include "kernel/ke.h"
#include "kernel/ps.h"
#include "machine/physmem.h"

struct IRP;

constexpr ULONG PAGE_SIZE = 4096;
constexpr ULONG PAGE_SHIFT = 12;
static_assert(PAGE_SIZE == machine::kPageSize);

inline PVOID PAGE_ALIGN(const volatile void* va) {
    return reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(va) & ~ULONG_PTR{PAGE_SIZE - 1});
}
inline ULONG BYTE_OFFSET(const volatile void* va) {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(va) & (PAGE_SIZE - 1));
}
constexpr SIZE_T ROUND_TO_PAGES(SIZE_T size) { return (size + PAGE_SIZE - 1) & ~SIZE_T{PAGE_SIZE - 1}; }
inline ULONG ADDRESS_AND_SIZE_TO_SPAN_PAGES(const volatile void* va, SIZE_T size) {
    return static_cast<ULONG>((BYTE_OFFSET(va) + size + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

using PHYSICAL_ADDRESS = LARGE_INTEGER;
using PPHYSICAL_ADDRESS = LARGE_INTEGER*;
using PFN_NUMBER = ULONG_PTR;
using PPFN_NUMBER = PFN_NUMBER*;
using CSHORT = SHORT;

// The highest user address + 1 that a probe accepts (Windows x64's value).
constexpr ULONG_PTR MmUserProbeAddress = 0x7FFFFFFF0000ull;
inline PVOID const MmHighestUserAddress = reinterpret_cast<PVOID>(0x7FFFFFFEFFFFull);

enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };

enum MEMORY_CACHING_TYPE {
    MmNotMapped = -1,
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
    MmHardwareCoherentCached = 3,
    MmNonCachedUnordered = 4,
    MmUSWCCached = 5,
    MmMaximumCacheType = 6,
};

enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
constexpr ULONG MdlMappingNoWrite = 0x80000000u;
constexpr ULONG MdlMappingNoExecute = 0x40000000u;

constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr CSHORT MDL_PAGES_LOCKED = 0x0002;
constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
constexpr CSHORT MDL_ALLOCATED_FIXED_SIZE = 0x0008;
constexpr CSHORT MDL_PARTIAL = 0x0010;
constexpr CSHORT MDL_PARTIAL_HAS_BEEN_MAPPED = 0x0020;
constexpr CSHORT MDL_IO_PAGE_READ = 0x0040;
constexpr CSHORT MDL_WRITE_OPERATION = 0x0080;
constexpr CSHORT MDL_IO_SPACE = 0x0800;
constexpr CSHORT MDL_MAPPING_CAN_FAIL = 0x2000;

// The memory descriptor list header (Windows x64 layout); MmSizeOfMdl
// leaves room for the page-frame array after it, as Windows does.
struct MDL {
    MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    USHORT AllocationProcessorNumber;
    USHORT Reserved;
    PEPROCESS Process;  // the process of locked user pages
    PVOID MappedSystemVa;
    PVOID StartVa;  // page-aligned
    ULONG ByteCount;
    ULONG ByteOffset;
};
using PMDL = MDL*;
static_assert(sizeof(MDL) == 48);

constexpr ULONG MEMORY_MANAGEMENT = 0x0000001A;
constexpr ULONG PROCESS_HAS_LOCKED_PAGES = 0x00000076;

// Address arithmetic: a user's buffer may start in page 0.
inline PVOID MmGetMdlVirtualAddress(const MDL* Mdl) {
    return reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(Mdl->StartVa) + Mdl->ByteOffset);
}
inline ULONG MmGetMdlByteCount(const MDL* Mdl) { return Mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* Mdl) { return Mdl->ByteOffset; }
inline PVOID MmGetMdlBaseVa(const MDL* Mdl) { return Mdl->StartVa; }

SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length);
void MmInitializeMdl(PMDL MemoryDescriptorList, PVOID BaseVa, SIZE_T Length);

// An MDL from non-paged pool (tag "Mdl "); nullptr when Length is 0 or
// too large. With an IRP it becomes the IRP's MdlAddress (or is chained
// after it when SecondaryBuffer).
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, IRP* Irp);
void IoFreeMdl(PMDL Mdl);

// At most DISPATCH_LEVEL. UserMode: the range must be user memory of the
// current process with the access (IoReadAccess: readable; IoWriteAccess,
// IoModifyAccess: writable), else STATUS_ACCESS_VIOLATION is raised.
// KernelMode: user memory of the current process is locked as such; any
// other address is taken as kernel memory.
void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
void MmUnlockPages(PMDL MemoryDescriptorList);
// Describes non-paged kernel memory (pool, contiguous memory): the system
// address is the MDL's own virtual address.
void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// KernelMode only (user views go through sections): the system address of
// the locked pages, MDL_MAPPED_TO_SYSTEM_VA set. UserMode gives nullptr.
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                   ULONG Priority);
void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);

// Raise STATUS_DATATYPE_MISALIGNMENT for an address not a multiple of
// Alignment, STATUS_ACCESS_VIOLATION for a range that is not user memory
// of the current process with the access. Length 0 checks nothing.
void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment);
void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment);

// Contiguous memory from simulated physical memory, whole pages, not
// zeroed (filled with 0xA5, like pool, so that code relying on zeroed
// memory shows up). Its pages may be mapped into processes. At most
// DISPATCH_LEVEL; nullptr when no run fits.
PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress);
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                             PHYSICAL_ADDRESS HighestAcceptableAddress,
                                             PHYSICAL_ADDRESS BoundaryAddressMultiple, MEMORY_CACHING_TYPE CacheType);
// Below DISPATCH_LEVEL. Every view of the pages, in any process, is
// unmapped before the pages are freed.
void MmFreeContiguousMemory(PVOID BaseAddress);
void MmFreeContiguousMemorySpecifyCache(PVOID BaseAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType);
// 0 for memory that is not simulated physical memory.
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress);
