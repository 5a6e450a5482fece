#include "kservice/usermap.h"

#include <wdm.h>
#include "kservice/pooltags.h"

PVOID LockCallerBuffer(PVOID address, ULONG length, PMDL* mdl) {
    *mdl = nullptr;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return nullptr;
    const SIZE_T size = MmSizeOfMdl(address, length);
    auto* m = static_cast<PMDL>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, TAG_UNI));
    if (!m) return nullptr;
    MmInitializeMdl(m, address, length);
    __try {
        MmProbeAndLockPages(m, UserMode, IoModifyAccess);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        ExFreePoolWithTag(m, TAG_UNI);
        return nullptr;
    }
    PVOID system = (m->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
                       ? m->MappedSystemVa
                       : MmMapLockedPagesSpecifyCache(m, KernelMode, MmCached, nullptr, FALSE,
                                                      NormalPagePriority | MdlMappingNoExecute);
    if (!system) {
        MmUnlockPages(m);
        ExFreePoolWithTag(m, TAG_UNI);
        return nullptr;
    }
    *mdl = m;
    return system;
}

void UnlockCallerBuffer(PVOID, PMDL mdl) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL || !mdl) return;
    MmUnlockPages(mdl);
    ExFreePoolWithTag(mdl, TAG_UNI);
}

PVOID AllocContiguous(SIZE_T size) {
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFF;
    PVOID p = MmAllocateContiguousMemory(size, highest);
    if (p) RtlZeroMemory(p, size);
    return p;
}

void FreeContiguous(PVOID address) {
    if (address) MmFreeContiguousMemory(address);
}

PVOID MapToCaller(PVOID kernelAddress, SIZE_T size, ULONG protection) {
    if (!kernelAddress || !size || (protection != PAGE_READWRITE && protection != PAGE_READONLY)) return nullptr;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE section = nullptr;
    if (!NT_SUCCESS(ZwOpenSection(&section, SECTION_ALL_ACCESS, &oa))) return nullptr;
    const PHYSICAL_ADDRESS physical = MmGetPhysicalAddress(kernelAddress);
    const ULONG offset = BYTE_OFFSET(kernelAddress);
    LARGE_INTEGER sectionOffset;
    sectionOffset.QuadPart = physical.QuadPart - offset;
    SIZE_T viewSize = size + offset;
    PVOID base = nullptr;
    const NTSTATUS s = ZwMapViewOfSection(section, NtCurrentProcess(), &base, 0, viewSize, &sectionOffset,
                                          &viewSize, ViewShare, 0, protection);
    ZwClose(section);
    if (!NT_SUCCESS(s)) return nullptr;
    return static_cast<UCHAR*>(base) + offset;
}

NTSTATUS UnmapFromCaller(PVOID userAddress) { return ZwUnmapViewOfSection(NtCurrentProcess(), userAddress); }

MAPPING_RECORD* MapToCallerRecord(PVOID kernelAddress, SIZE_T size, ULONG protection) {
    auto* record = static_cast<MAPPING_RECORD*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(MAPPING_RECORD), TAG_UNI));
    if (!record) return nullptr;
    record->UserAddress = MapToCaller(kernelAddress, size, protection);
    if (!record->UserAddress) {
        ExFreePoolWithTag(record, TAG_UNI);
        return nullptr;
    }
    record->Process = PsGetCurrentProcess();
    return record;
}

BOOLEAN UnmapRecord(MAPPING_RECORD* record) {
    if (!record) return FALSE;
    // Process bodies are never reused, so the comparison cannot match a
    // newer process that took the place of an ended one.
    const BOOLEAN own = record->Process == PsGetCurrentProcess();
    if (own) UnmapFromCaller(record->UserAddress);
    ExFreePoolWithTag(record, TAG_UNI);
    return own;
}
