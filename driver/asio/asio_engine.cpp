// The kernel ASIO engines: one per client, on the driver-wide engine list
// the cards' DPCs walk.
#include "asio/asio_engine.h"

#include "asio/asio_clocks.h"
#include "asio/asio_internal.h"
#include "dma/dma.h"
#include "kernel/ex.h"
#include "kservice/memory.h"

namespace {

LIST_ENTRY g_Engines;
KSPIN_LOCK g_EnginesLock;
bool g_EnginesReady;
volatile LONG g_LiveEngines;
constexpr ULONG kFramesPerBlock = 16;

}  // namespace

NTSTATUS CreateAsioEngineList() {
    if (!g_EnginesReady) {
        InitializeListHead(&g_Engines);
        KeInitializeSpinLock(&g_EnginesLock);
        g_EnginesReady = true;
    }
    AsioCreateClockSide();
    InterlockedExchangePointer(&g_DriverGlobal->AsioRendezvous, reinterpret_cast<PVOID>(&AsioRendezvous));
    InterlockedExchangePointer(&g_DriverGlobal->AsioClockEvent, reinterpret_cast<PVOID>(&AsioClockEvent));
    NTSTATUS s = CreateAsioClients();
    if (NT_SUCCESS(s)) s = CreateAsioDeviceList();
    if (!NT_SUCCESS(s)) DeleteAsioEngineList();
    return s;
}

void DeleteAsioEngineList() {
    InterlockedExchangePointer(&g_DriverGlobal->AsioRendezvous, nullptr);
    InterlockedExchangePointer(&g_DriverGlobal->AsioClockEvent, nullptr);
    DeleteAsioDeviceList();
    DeleteAsioClients();
}

ASIO_ENGINE* AsioMakeEngine(ASIO_CLIENT* client) {
    auto* e = static_cast<ASIO_ENGINE*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ASIO_ENGINE), TAG_UNI));
    if (!e) return nullptr;
    e->Client = client;
    e->Busy = 1;
    KeInitializeSpinLock(&e->Lock);
    KeInitializeMutex(&e->Mutex, 0);
    KeInitializeMutex(&e->StatusMutex, 0);
    if (!AsioInitClocks(e)) {
        ExFreePoolWithTag(e, TAG_UNI);
        return nullptr;
    }
    InterlockedIncrement(&g_LiveEngines);
    KIRQL irql;
    KeAcquireSpinLock(&g_EnginesLock, &irql);
    InsertTailList(&g_Engines, &e->Link);
    KeReleaseSpinLock(&g_EnginesLock, irql);
    return e;
}

void AsioDestroyEngine(ASIO_ENGINE* e) {
    if (!e) return;
    // Off the walk first: no DPC sees the engine after this.
    KIRQL irql;
    KeAcquireSpinLock(&g_EnginesLock, &irql);
    RemoveEntryList(&e->Link);
    KeReleaseSpinLock(&g_EnginesLock, irql);
    AsioFreeClocks(e);  // the status buffer goes with the clock side
    if (e->Pairs) ExFreePoolWithTag(e->Pairs, TAG_UNI);
    InterlockedDecrement(&g_LiveEngines);
    ExFreePoolWithTag(e, TAG_UNI);
}

void AsioRendezvous(CARD_CONTEXT*) {}

ULONG AsioLiveEngines() { return static_cast<ULONG>(InterlockedCompareExchange(&g_LiveEngines, 0, 0)); }

void AsioBufferLimits(ASIO_ENGINE* e, ULONG* minSize, ULONG* maxSize, ULONG* preferred, ULONG* granularity) {
    const BUFFER_SIZE_LIST list = GetBufferSizeList();
    *minSize = list.MinSize;
    *maxSize = list.MaxSize;
    *granularity = 16;
    // Half the DMA region of the engine's first card (the driver's first
    // without cards), in samples: its blocks of 16 frames make two halves.
    CARD_CONTEXT* card = e && e->NumCards ? e->Cards[0] : FirstCardContext();
    const ULONG half = card ? card->DmaBlocks * kFramesPerBlock / 2 : 0;
    *preferred = half >= list.MinSize && half <= list.MaxSize ? half : list.MinSize;
}
