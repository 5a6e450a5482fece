// The kernel ASIO engines: one per client, on the driver-wide engine list
// the cards' DPCs walk.
#include "asio/asio_engine.h"

#include "asio/asio_clocks.h"
#include "asio/asio_internal.h"
#include "dma/dma.h"
#include <wdm.h>
#include "kservice/memory.h"
#include "kservice/sync.h"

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
    AsioReleaseBuffers(e);  // every view of the eight card slots
    AsioFreeClocks(e);      // the status buffer goes with the clock side
    if (e->Pairs) ExFreePoolWithTag(e->Pairs, TAG_UNI);
    InterlockedDecrement(&g_LiveEngines);
    ExFreePoolWithTag(e, TAG_UNI);
}

void AsioRendezvous(CARD_CONTEXT* card) {
    if (!g_EnginesReady || !card || card->CardNumber < 0 || static_cast<ULONG>(card->CardNumber) >= kAsioMaxCards)
        return;
    const auto n = static_cast<ULONG>(card->CardNumber);
    // The card signals when its DMA enters the other half of its ring: the
    // ring holds the buffer's two halves, half 1 first.
    const ULONG length = card->PairCounter ? card->PairCounter->BufferLength : 0;
    if (length < 2) return;
    const ULONG dmaHalf = card->DpcSnapshot.HwPosition % length < length / 2 ? 1 : 0;
    KIRQL irql;
    KeAcquireSpinLock(&g_EnginesLock, &irql);
    for (PLIST_ENTRY l = g_Engines.Flink; l != &g_Engines; l = l->Flink) {
        ASIO_ENGINE* e = CONTAINING_RECORD(l, ASIO_ENGINE, Link);
        KIRQL inner;
        KeAcquireSpinLock(&e->Lock, &inner);
        bool holds = false;
        for (ULONG k = 0; k < e->NumCards && !holds; ++k) holds = e->Cards[k] == card;
        const bool crossed = holds && e->DmaHalf[n] != dmaHalf;
        if (holds) e->DmaHalf[n] = dmaHalf;
        if (crossed && InterlockedCompareExchange(&e->Busy, 0, 0) == 0) {
            if (!e->Signalled[n]) {
                e->Signalled[n] = 1;
                e->Half[n] = dmaHalf ^ 1;
                ++e->SignalCount;
            }
            if (!e->Paused && e->SignalCount >= e->NumCards) {
                const ULONG index = e->Half[static_cast<ULONG>(e->Cards[0]->CardNumber)];
                for (ULONG k = 0; k < kAsioMaxCards; ++k) e->Signalled[k] = 0;
                e->SignalCount = 0;
                ASIO_CLIENT* c = e->Client;
                if (c && c->Running && c->Started) {
                    // The message carries the time of its own switch.
                    c->RendezvousTime = NowNs();
                    c->SamplePosition += c->BufferSize;
                    c->SwitchTime = c->RendezvousTime;
                    AsioSendBufferSwitch(c, index);
                }
            }
        }
        KeReleaseSpinLock(&e->Lock, inner);
    }
    KeReleaseSpinLock(&g_EnginesLock, irql);
}

void AsioEngineDropCard(ASIO_ENGINE* e, CARD_CONTEXT* card) {
    // A status refill walks the pairs under the status mutex.
    WaitMutex(&e->StatusMutex);
    KIRQL irql;
    KeAcquireSpinLock(&g_EnginesLock, &irql);
    KIRQL inner;
    KeAcquireSpinLock(&e->Lock, &inner);
    ULONG kept = 0;
    for (ULONG k = 0; k < e->NumCards; ++k)
        if (e->Cards[k] != card) e->Cards[kept++] = e->Cards[k];
    for (ULONG k = kept; k < e->NumCards; ++k) e->Cards[k] = nullptr;
    e->NumCards = kept;
    // A cycle starts again with the cards that are left.
    for (ULONG k = 0; k < kAsioMaxCards; ++k) e->Signalled[k] = e->Half[k] = 0;
    e->SignalCount = 0;
    ULONG pairs = 0;
    for (ULONG i = 0; i < e->NumPairs; ++i)
        if (e->Pairs[i]->Block->Card != card) e->Pairs[pairs++] = e->Pairs[i];
    e->NumPairs = pairs;
    KeReleaseSpinLock(&e->Lock, inner);
    KeReleaseSpinLock(&g_EnginesLock, irql);
    KeReleaseMutex(&e->StatusMutex, FALSE);
}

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
    // A card with another client's buffers keeps its length for everyone.
    for (ULONG k = 0; e && k < e->NumCards; ++k) {
        CARD_CONTEXT* c = e->Cards[k];
        const ULONG n = static_cast<ULONG>(c->CardNumber);
        const LONG own = n < kAsioMaxCards ? static_cast<LONG>(e->BufferUse[n]) : 0;
        if (InterlockedCompareExchange(&c->DmaBlocksMapped, 0, 0) > own) {
            *minSize = *maxSize = *preferred = c->DmaBlocks * kFramesPerBlock / 2;
            break;
        }
    }
}
