// The card's DPC: one at a time per card (the DPC lock word; a DPC that
// finds it taken waits its turn), working on a copy of what the ISR saw. It waits "DmaWaitMcs" after the interrupt
// (bounded below one block), runs the ASIO rendezvous, then the block
// transfer while the DMA runs.
#include "ports/card_dpc.h"

#include "core/card_context.h"
#include "core/driver_global.h"
#include "dma/dma.h"
#include <wdm.h>
#include "kservice/sync.h"

namespace {

BOOLEAN CopySnapshot(PVOID context) {
    auto* c = static_cast<CARD_CONTEXT*>(context);
    c->DpcSnapshot = c->IsrSnapshot;
    return TRUE;
}

}  // namespace

ULONG BoundedDmaWaitUs(const CARD_CONTEXT* c) {
    const ULONG wait = c->DmaWaitMcs;
    if (!wait) return 0;
    const ULONG rate = c->RateInForce ? c->RateInForce : c->DefaultRate;
    const ULONG length = c->PairCounter ? c->PairCounter->BufferLength : 0;
    if (!rate || length < 2) return 0;
    // One block: half the buffer, in microseconds (64 bits: no overflow).
    const ULONGLONG block = ULONGLONG{length / 2} * 1000000ull / rate;
    if (block == 0) return 0;
    return wait < block ? wait : static_cast<ULONG>(block - 1);
}

KIRQL AcquireCardDpcLock(CARD_CONTEXT* c) {
    KIRQL old = KeGetCurrentIrql();
    if (old < DISPATCH_LEVEL) KeRaiseIrql(DISPATCH_LEVEL, &old);
    while (InterlockedCompareExchange(&c->DpcNesting, 1, 0) != 0) KeStallExecutionProcessor(1);
    return old;
}

void ReleaseCardDpcLock(CARD_CONTEXT* c, KIRQL old) {
    InterlockedDecrement(&c->DpcNesting);
    if (old < DISPATCH_LEVEL) KeLowerIrql(old);
}

void CardDpcWork(PKDPC, PVOID, PVOID, PVOID arg2) {
    auto* instance = static_cast<CARD_INSTANCE*>(arg2);
    CARD_CONTEXT* c = instance ? instance->Context : nullptr;
    if (!c) return;
    if (InterlockedCompareExchange(&c->DpcNesting, 1, 0) != 0) {
        // Another DPC of the card runs (or a stream attaches or detaches):
        // this one runs after it, so that no block's rendezvous is lost.
        InterlockedIncrement(&c->DpcOverlaps);
        while (InterlockedCompareExchange(&c->DpcNesting, 1, 0) != 0) KeStallExecutionProcessor(1);
    }
    // Under the interrupt's lock: the next block's ISR cannot tear the copy.
    if (instance->Interrupt)
        KeSynchronizeExecution(instance->Interrupt, CopySnapshot, c);
    else
        CopySnapshot(c);
    if (c->PairCounter) c->PairCounter->CacheValid = FALSE;  // the position is read once per pass
    if (const ULONG wait = BoundedDmaWaitUs(c)) {
        const ULONGLONG until = c->DpcSnapshot.TimeNs + ULONGLONG{wait} * 1000ull;
        while (NowNs() < until) KeStallExecutionProcessor(1);
    }
    CallAsioRendezvous(c);
    if (LoadWord(&c->IntEnabled)) BlockTransfer(c);
    InterlockedIncrement(&c->DpcCount);
    InterlockedDecrement(&c->DpcNesting);
}
