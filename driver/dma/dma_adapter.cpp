// The card's DMA adapter and the driver-wide ASIO buffer-size list that
// the adapters' users share.
#include <cstddef>

#include "core/card_context.h"
#include "dma/dma.h"
#include <wdm.h>
#include "kservice/usermap.h"

namespace {

constexpr ULONG kMaxBlocksAllocated = 1024;  // the largest block count, in whole allocation steps
constexpr ULONG kRegionBytesPerBlock = 64;

// Guarded by g_ListLock: the counts and the list.
KSPIN_LOCK g_ListLock;
ULONG g_AdapterUsers;
ULONG g_SingleSliceCards;
BUFFER_SIZE_LIST g_List;

void Rebuild() {
    if (!g_List.Entries) return;
    const ULONG first = g_SingleSliceCards ? 32 : 16;
    const ULONG last = g_SingleSliceCards ? 2048 : 8192;
    ULONG n = 0;
    g_List.Entries[n++] = 1;
    for (ULONG size = first; size <= last; size += 16) g_List.Entries[n++] = size;
    for (ULONG i = n; i < kBufferSizeListEntries; ++i) g_List.Entries[i] = 0;
    g_List.Count = n;
    g_List.MinSize = first;
    g_List.MaxSize = last;
}

bool HasCommonBuffers(const DMA_ADAPTER* a) {
    const DMA_OPERATIONS* ops = a->DmaOperations;
    return ops && ops->Size >= offsetof(DMA_OPERATIONS, FreeCommonBuffer) + sizeof ops->FreeCommonBuffer &&
           ops->AllocateCommonBuffer && ops->FreeCommonBuffer;
}

}  // namespace

int GetDmaAdapter(CARD_CONTEXT* c) {
    if (!c->DmaChannels || (c->DmaChannels & (c->DmaChannels - 1))) return 0;
    DEVICE_DESCRIPTION d{};
    d.Version = DEVICE_DESCRIPTION_VERSION2;
    d.Master = TRUE;
    d.ScatterGather = TRUE;
    d.Dma32BitAddresses = !c->MultiSlice;
    d.Dma64BitAddresses = c->MultiSlice;
    d.InterfaceType = PCIBus;
    d.DmaWidth = Width32Bits;
    // One slice buffer at its largest.
    const ULONG perSlice = c->MultiSlice ? c->DmaChannels / 2 : c->DmaChannels;
    d.MaximumLength = kMaxBlocksAllocated * perSlice * kRegionBytesPerBlock;
    ULONG mapRegisters = 0;
    PDMA_ADAPTER a = IoGetDmaAdapter(c->PhysicalDevice, &d, &mapRegisters);
    if (!a) return 0;
    if (!HasCommonBuffers(a)) {
        a->DmaOperations->PutDmaAdapter(a);
        return 0;
    }
    // The first user brings the list's memory (allocated outside the lock).
    PULONG fresh = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&g_ListLock, &irql);
    const bool needList = g_List.Entries == nullptr;
    KeReleaseSpinLock(&g_ListLock, irql);
    if (needList) fresh = static_cast<PULONG>(AllocContiguous(kBufferSizeListEntries * sizeof(ULONG)));
    KeAcquireSpinLock(&g_ListLock, &irql);
    if (!g_List.Entries && fresh) {
        g_List.Entries = fresh;
        fresh = nullptr;
    }
    const bool listed = g_List.Entries != nullptr;
    if (listed) {
        ++g_AdapterUsers;
        if (!c->MultiSlice) ++g_SingleSliceCards;
        Rebuild();
    }
    KeReleaseSpinLock(&g_ListLock, irql);
    FreeContiguous(fresh);  // another card's came first
    if (!listed) {
        a->DmaOperations->PutDmaAdapter(a);
        return 0;
    }
    c->DmaAdapter = a;
    return 1;
}

void ReleaseDmaAdapter(CARD_CONTEXT* c) {
    PDMA_ADAPTER a = c->DmaAdapter;
    if (!a) return;
    PULONG gone = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&g_ListLock, &irql);
    --g_AdapterUsers;
    if (!c->MultiSlice) --g_SingleSliceCards;
    if (!g_AdapterUsers) {
        gone = g_List.Entries;
        g_List = BUFFER_SIZE_LIST{};
    } else {
        Rebuild();
    }
    KeReleaseSpinLock(&g_ListLock, irql);
    FreeContiguous(gone);
    c->DmaAdapter = nullptr;
    a->DmaOperations->PutDmaAdapter(a);
}

BUFFER_SIZE_LIST GetBufferSizeList() {
    KIRQL irql;
    KeAcquireSpinLock(&g_ListLock, &irql);
    const BUFFER_SIZE_LIST list = g_List;
    KeReleaseSpinLock(&g_ListLock, irql);
    return list;
}

void BuildBufferSizeList() {
    KIRQL irql;
    KeAcquireSpinLock(&g_ListLock, &irql);
    Rebuild();
    KeReleaseSpinLock(&g_ListLock, irql);
}
