// MDLs, probes of user buffers, contiguous memory from simulated physical
// memory, and the memory manager's part of a machine's shutdown.
#include "kernel/mm.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

#include "kernel/bugcheck.h"
#include "kernel/ex.h"
#include "kernel/io.h"
#include "mm/mm_internal.h"
#include "kernel/mm_control.h"

namespace kernel::mm {
namespace {

constexpr ULONG kMdlTag = pool_tag("Mdl ");

struct LockedPages {
    std::unique_ptr<UserLock> lock;     // null for kernel memory
    std::shared_ptr<Process> process;  // the process of user pages
};

struct State {
    std::mutex lock;
    std::unordered_map<const MDL*, LockedPages> locked;
    std::map<uint64_t, uint64_t> physical;  // start -> bytes, allocated here
};

State& state() {
    static State* s = new State;  // outlives static destructors
    return *s;
}

[[noreturn]] void misuse(const char* rule, const void* p) {
    bug_check(MEMORY_MANAGEMENT, std::string("MEMORY_MANAGEMENT: ") + rule, reinterpret_cast<ULONG_PTR>(p));
}

}  // namespace

void* allocate_physical(SIZE_T bytes, const machine::PhysicalConstraints& where, machine::PageUse use, bool zero) {
    if (bytes == 0) return nullptr;
    auto& pm = machine::physical_memory();
    const uint64_t pa = pm.allocate(bytes, where, use);
    if (!pa) return nullptr;
    void* p = pm.host(pa);
    // Pages come zeroed from the arena.
    if (!zero) std::memset(p, 0xA5, ROUND_TO_PAGES(bytes));
    State& s = state();
    std::lock_guard g(s.lock);
    s.physical.emplace(pa, ROUND_TO_PAGES(bytes));
    return p;
}

bool free_physical(void* base) {
    auto& pm = machine::physical_memory();
    const uint64_t pa = pm.physical(base);
    std::lock_guard vm(view_mutex());
    uint64_t bytes = 0;
    {
        State& s = state();
        std::lock_guard g(s.lock);
        auto it = s.physical.find(pa);
        if (!pa || it == s.physical.end()) return false;
        bytes = it->second;
        s.physical.erase(it);
    }
    // No view of the pages may outlive them.
    ViewAccess::purge(pa, bytes);
    pm.free(pa);
    return true;
}

Stats stats() {
    Stats st;
    {
        State& s = state();
        std::lock_guard g(s.lock);
        st.physical_allocations = s.physical.size();
        for (auto& [pa, n] : s.physical) st.physical_bytes += n;
        st.locked_mdls = s.locked.size();
    }
    for (const auto& p : live_processes()) st.views += p->views().size();
    return st;
}

std::string shutdown() {
    std::string report;
    char line[160];
    size_t views = 0;
    for (const auto& p : live_processes()) views += p->views().size();
    if (views) {
        std::snprintf(line, sizeof line, "views still mapped: %zu\n", views);
        report += line;
    }
    terminate_all_processes();

    std::unordered_map<const MDL*, LockedPages> locked;
    std::map<uint64_t, uint64_t> physical;
    {
        State& s = state();
        std::lock_guard g(s.lock);
        locked.swap(s.locked);
        physical.swap(s.physical);
    }
    if (!locked.empty()) {
        std::snprintf(line, sizeof line, "MDLs with locked pages: %zu\n", locked.size());
        report += line;
    }
    if (!physical.empty()) {
        uint64_t bytes = 0;
        for (auto& [pa, n] : physical) bytes += n;
        std::snprintf(line, sizeof line, "contiguous memory: %zu allocations, %llu bytes live\n", physical.size(),
                      static_cast<unsigned long long>(bytes));
        report += line;
        auto& pm = machine::physical_memory();
        for (auto& [pa, n] : physical) {
            std::snprintf(line, sizeof line, "  0x%08llX %llu bytes\n", static_cast<unsigned long long>(pa),
                          static_cast<unsigned long long>(n));
            report += line;
            pm.free(pa);
        }
    }
    return report;
}

}  // namespace kernel::mm

using kernel::mm::state;

// ---------------------------------------------------------------- MDLs

SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length) {
    return sizeof(MDL) + SIZE_T{ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length)} * sizeof(PFN_NUMBER);
}

void MmInitializeMdl(PMDL MemoryDescriptorList, PVOID BaseVa, SIZE_T Length) {
    MDL* m = MemoryDescriptorList;
    m->Next = nullptr;
    m->Size = static_cast<CSHORT>(MmSizeOfMdl(BaseVa, Length));
    m->MdlFlags = 0;
    m->AllocationProcessorNumber = 0;
    m->Reserved = 0;
    m->Process = nullptr;
    m->MappedSystemVa = nullptr;
    m->StartVa = PAGE_ALIGN(BaseVa);
    m->ByteCount = static_cast<ULONG>(Length);
    m->ByteOffset = BYTE_OFFSET(BaseVa);
}

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, IRP* Irp) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "IoAllocateMdl");
    // The page-frame array must fit the MDL's 16-bit size, as on Windows.
    if (Length == 0 || MmSizeOfMdl(VirtualAddress, Length) > 0x7FFF) return nullptr;
    auto* m = static_cast<PMDL>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, MmSizeOfMdl(VirtualAddress, Length), kernel::mm::kMdlTag));
    if (!m) return nullptr;
    MmInitializeMdl(m, VirtualAddress, Length);
    m->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    if (Irp) {
        if (!SecondaryBuffer || !Irp->MdlAddress) {
            Irp->MdlAddress = m;
        } else {
            PMDL last = Irp->MdlAddress;
            while (last->Next) last = last->Next;
            last->Next = m;
        }
    }
    return m;
}

void IoFreeMdl(PMDL Mdl) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "IoFreeMdl");
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED) kernel::mm::misuse("IoFreeMdl of an MDL whose pages are locked", Mdl);
    ExFreePoolWithTag(Mdl, kernel::mm::kMdlTag);
}

void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "MmProbeAndLockPages");
    MDL* m = MemoryDescriptorList;
    if (m->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))
        kernel::mm::misuse("MmProbeAndLockPages of an MDL whose pages are already locked or non-paged", m);
    const auto va = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(m));
    const bool write = Operation != IoReadAccess;
    kernel::Process& process = kernel::current_process();
    kernel::mm::LockedPages locked;
    locked.lock = process.lock(va, m->ByteCount, write);
    if (locked.lock) {
        locked.process = std::static_pointer_cast<kernel::Process>(process.shared_from_this());
    } else if (AccessMode == UserMode) {
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    } else {
        // Kernel memory: reached at its own address.
        locked.lock = std::make_unique<kernel::UserLock>(MmGetMdlVirtualAddress(m));
    }
    const bool user = locked.process != nullptr;
    {
        auto& s = state();
        std::lock_guard g(s.lock);
        s.locked[m] = std::move(locked);
    }
    m->Process = user ? process.eprocess() : nullptr;
    m->MdlFlags |= MDL_PAGES_LOCKED | (write ? MDL_WRITE_OPERATION : 0);
}

void MmUnlockPages(PMDL MemoryDescriptorList) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "MmUnlockPages");
    MDL* m = MemoryDescriptorList;
    if (!(m->MdlFlags & MDL_PAGES_LOCKED)) kernel::mm::misuse("MmUnlockPages of an MDL whose pages are not locked", m);
    kernel::mm::LockedPages gone;
    {
        auto& s = state();
        std::lock_guard g(s.lock);
        auto it = s.locked.find(m);
        if (it != s.locked.end()) {
            gone = std::move(it->second);
            s.locked.erase(it);
        }
    }
    m->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION | MDL_MAPPED_TO_SYSTEM_VA);
    m->MappedSystemVa = nullptr;
    m->Process = nullptr;
}

void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "MmBuildMdlForNonPagedPool");
    MDL* m = MemoryDescriptorList;
    if (m->MdlFlags & MDL_PAGES_LOCKED)
        kernel::mm::misuse("MmBuildMdlForNonPagedPool of an MDL whose pages are locked", m);
    m->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    m->MappedSystemVa = MmGetMdlVirtualAddress(m);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE,
                                   PVOID, ULONG, ULONG) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache");
    MDL* m = MemoryDescriptorList;
    if (AccessMode != KernelMode) return nullptr;
    if (m->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) return m->MappedSystemVa;
    if (!(m->MdlFlags & MDL_PAGES_LOCKED))
        kernel::mm::misuse("MmMapLockedPagesSpecifyCache of an MDL whose pages are not locked", m);
    void* system = nullptr;
    {
        auto& s = state();
        std::lock_guard g(s.lock);
        auto it = s.locked.find(m);
        if (it != s.locked.end()) system = it->second.lock->system_address();
    }
    if (!system) return nullptr;
    m->MappedSystemVa = system;
    m->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return system;
}

void MmUnmapLockedPages(PVOID, PMDL MemoryDescriptorList) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "MmUnmapLockedPages");
    MDL* m = MemoryDescriptorList;
    if (m->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) return;
    if (!(m->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA))
        kernel::mm::misuse("MmUnmapLockedPages of an MDL that is not mapped", m);
    m->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    m->MappedSystemVa = nullptr;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return Mdl->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE, Priority);
}

// ---------------------------------------------------------------- probes

namespace {
void probe(const volatile void* Address, SIZE_T Length, ULONG Alignment, bool write, const char* routine) {
    kernel::require_irql_at_most(APC_LEVEL, routine);
    if (Length == 0) return;
    const auto a = reinterpret_cast<ULONG_PTR>(Address);
    if (Alignment > 1 && a % Alignment) ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
    if (!kernel::current_process().probe(a, Length, write)) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}
}  // namespace

void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment) {
    probe(Address, Length, Alignment, false, "ProbeForRead");
}

void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment) {
    probe(Address, Length, Alignment, true, "ProbeForWrite");
}

// ---------------------------------------------------------------- contiguous memory

PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                             PHYSICAL_ADDRESS HighestAcceptableAddress,
                                             PHYSICAL_ADDRESS BoundaryAddressMultiple, MEMORY_CACHING_TYPE) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "MmAllocateContiguousMemory");
    if (LowestAcceptableAddress.QuadPart < 0 || HighestAcceptableAddress.QuadPart < 0 ||
        BoundaryAddressMultiple.QuadPart < 0)
        return nullptr;
    const machine::PhysicalConstraints where{static_cast<uint64_t>(LowestAcceptableAddress.QuadPart),
                                             static_cast<uint64_t>(HighestAcceptableAddress.QuadPart),
                                             static_cast<uint64_t>(BoundaryAddressMultiple.QuadPart)};
    return kernel::mm::allocate_physical(NumberOfBytes, where, machine::PageUse::mappable, false);
}

PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress) {
    PHYSICAL_ADDRESS zero;
    zero.QuadPart = 0;
    return MmAllocateContiguousMemorySpecifyCache(NumberOfBytes, zero, HighestAcceptableAddress, zero, MmCached);
}

void MmFreeContiguousMemory(PVOID BaseAddress) {
    kernel::require_irql_at_most(APC_LEVEL, "MmFreeContiguousMemory");
    if (!kernel::mm::free_physical(BaseAddress))
        kernel::mm::misuse("MmFreeContiguousMemory of an address that is not the start of contiguous memory",
                           BaseAddress);
}

void MmFreeContiguousMemorySpecifyCache(PVOID BaseAddress, SIZE_T, MEMORY_CACHING_TYPE) {
    MmFreeContiguousMemory(BaseAddress);
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress) {
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = static_cast<LONGLONG>(machine::physical_memory().physical(BaseAddress));
    return pa;
}
