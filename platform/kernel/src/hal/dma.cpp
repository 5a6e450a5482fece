// DMA adapters for bus masters on the PCI bus and their common buffers.
#include "kernel/dma.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "kernel/bugcheck.h"
#include "kernel/dma_control.h"
#include "kernel/mm_control.h"
#include "kernel/pci.h"

namespace kernel::dma {
namespace {

struct CommonBuffer {
    PDMA_ADAPTER adapter;
    ULONG length;
    uint64_t logical;
};

struct Adapter {
    DMA_ADAPTER header{};
    PDEVICE_OBJECT device = nullptr;
    uint64_t highest = 0;
};

struct State {
    std::mutex lock;
    std::map<PDMA_ADAPTER, std::unique_ptr<Adapter>> adapters;
    std::map<const void*, CommonBuffer> buffers;  // by virtual address
};

State& state() {
    static State* s = new State;  // outlives static destructors
    return *s;
}

[[noreturn]] void violation(const char* rule, const void* p) {
    bug_check(DRIVER_VERIFIER_DMA_VIOLATION, std::string("DRIVER_VERIFIER_DMA_VIOLATION: ") + rule,
              reinterpret_cast<ULONG_PTR>(p));
}

void require_live(State& s, PDMA_ADAPTER a, const char* routine) {
    if (!s.adapters.count(a)) violation((std::string(routine) + " of an adapter that is not live").c_str(), a);
}

void put_adapter(PDMA_ADAPTER a);
PVOID allocate_common_buffer(PDMA_ADAPTER a, ULONG length, PPHYSICAL_ADDRESS logical, BOOLEAN);
void free_common_buffer(PDMA_ADAPTER a, ULONG length, PHYSICAL_ADDRESS logical, PVOID va, BOOLEAN);
ULONG get_dma_alignment(PDMA_ADAPTER) { return 1; }

DMA_OPERATIONS g_operations{sizeof(DMA_OPERATIONS), put_adapter, allocate_common_buffer, free_common_buffer,
                            get_dma_alignment};

void put_adapter(PDMA_ADAPTER a) {
    require_passive("PutDmaAdapter");
    State& s = state();
    std::unique_ptr<Adapter> gone;
    {
        std::lock_guard g(s.lock);
        require_live(s, a, "PutDmaAdapter");
        for (const auto& [va, b] : s.buffers)
            if (b.adapter == a) violation("PutDmaAdapter while common buffers of the adapter are allocated", a);
        auto it = s.adapters.find(a);
        gone = std::move(it->second);
        s.adapters.erase(it);
    }
}

PVOID allocate_common_buffer(PDMA_ADAPTER a, ULONG length, PPHYSICAL_ADDRESS logical, BOOLEAN) {
    require_passive("AllocateCommonBuffer");
    State& s = state();
    uint64_t highest;
    {
        std::lock_guard g(s.lock);
        require_live(s, a, "AllocateCommonBuffer");
        highest = s.adapters[a]->highest;
    }
    if (!logical || length == 0) return nullptr;
    void* va = mm::allocate_physical(length, {0, highest, 0}, machine::PageUse::mappable, false);
    if (!va) return nullptr;
    const uint64_t pa = machine::physical_memory().physical(va);
    {
        std::lock_guard g(s.lock);
        s.buffers[va] = CommonBuffer{a, length, pa};
    }
    logical->QuadPart = static_cast<LONGLONG>(pa);
    return va;
}

void free_common_buffer(PDMA_ADAPTER a, ULONG length, PHYSICAL_ADDRESS logical, PVOID va, BOOLEAN) {
    require_passive("FreeCommonBuffer");
    State& s = state();
    {
        std::lock_guard g(s.lock);
        require_live(s, a, "FreeCommonBuffer");
        auto it = s.buffers.find(va);
        if (it == s.buffers.end() || it->second.adapter != a)
            violation("FreeCommonBuffer of an address that is no common buffer of the adapter", va);
        if (it->second.length != length || it->second.logical != static_cast<uint64_t>(logical.QuadPart))
            violation("FreeCommonBuffer with another length or logical address than allocated", va);
        s.buffers.erase(it);
    }
    mm::free_physical(va);
}

}  // namespace

Stats stats() {
    State& s = state();
    std::lock_guard g(s.lock);
    return Stats{s.adapters.size(), s.buffers.size()};
}

PDEVICE_OBJECT device_of(PDMA_ADAPTER a) {
    State& s = state();
    std::lock_guard g(s.lock);
    auto it = s.adapters.find(a);
    return it == s.adapters.end() ? nullptr : it->second->device;
}

uint64_t highest_address_of(PDMA_ADAPTER a) {
    State& s = state();
    std::lock_guard g(s.lock);
    auto it = s.adapters.find(a);
    return it == s.adapters.end() ? 0 : it->second->highest;
}

std::string shutdown() {
    State& s = state();
    std::lock_guard g(s.lock);
    std::string report;
    if (!s.adapters.empty()) {
        char line[120];
        std::snprintf(line, sizeof line, "DMA adapters not put: %zu (common buffers allocated: %zu)\n",
                      s.adapters.size(), s.buffers.size());
        report = line;
    }
    s.adapters.clear();
    s.buffers.clear();
    return report;
}

}  // namespace kernel::dma

PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_DESCRIPTION DeviceDescription,
                             PULONG NumberOfMapRegisters) {
    kernel::require_passive("IoGetDmaAdapter");
    const DEVICE_DESCRIPTION* d = DeviceDescription;
    if (!PhysicalDeviceObject || !d || !NumberOfMapRegisters) return nullptr;
    if (d->Version > DEVICE_DESCRIPTION_VERSION2 || !d->Master || d->InterfaceType != PCIBus) return nullptr;
    if (!kernel::pci::function_of(PhysicalDeviceObject)) return nullptr;
    auto a = std::make_unique<kernel::dma::Adapter>();
    a->header.Version = 1;
    a->header.Size = sizeof(DMA_ADAPTER);
    a->header.DmaOperations = &kernel::dma::g_operations;
    a->device = PhysicalDeviceObject;
    a->highest = d->Dma64BitAddresses ? ~uint64_t{0} : machine::kPhysicalLimit - 1;
    PDMA_ADAPTER handle = &a->header;
    {
        auto& s = kernel::dma::state();
        std::lock_guard g(s.lock);
        s.adapters.emplace(handle, std::move(a));
    }
    *NumberOfMapRegisters = static_cast<ULONG>(ROUND_TO_PAGES(d->MaximumLength) / PAGE_SIZE) + 1;
    return handle;
}
