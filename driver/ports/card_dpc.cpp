// The card's DPC: one at a time per card (the nesting word), working on a
// copy of what the ISR saw. The adapter's block work waits "DmaWaitMcs";
// the ASIO rendezvous joins it; then the block transfer while the DMA runs.
#include "ports/card_dpc.h"

#include "core/card_context.h"
#include "core/driver_global.h"
#include "dma/dma.h"
#include "kernel/interrupt.h"
#include "kservice/sync.h"

namespace {

BOOLEAN CopySnapshot(PVOID context) {
    auto* c = static_cast<CARD_CONTEXT*>(context);
    c->DpcSnapshot = c->IsrSnapshot;
    return TRUE;
}

}  // namespace

void CardDpcWork(PKDPC, PVOID, PVOID, PVOID arg2) {
    auto* instance = static_cast<CARD_INSTANCE*>(arg2);
    CARD_CONTEXT* c = instance ? instance->Context : nullptr;
    if (!c) return;
    if (InterlockedIncrement(&c->DpcNesting) != 1) {
        // Another DPC of the card runs: it does the work; the word goes
        // back, so neither a later DPC nor the card's stop waits for us.
        InterlockedIncrement(&c->DpcOverlaps);
        InterlockedDecrement(&c->DpcNesting);
        return;
    }
    // Under the interrupt's lock: the next block's ISR cannot tear the copy.
    if (instance->Interrupt)
        KeSynchronizeExecution(instance->Interrupt, CopySnapshot, c);
    else
        CopySnapshot(c);
    if (c->PairCounter) c->PairCounter->CacheValid = FALSE;  // the position is read once per pass
    if (c->DmaWaitMcs) KeStallExecutionProcessor(c->DmaWaitMcs);
    CallAsioRendezvous(c);
    if (LoadWord(&c->IntEnabled)) BlockTransfer(c);
    InterlockedIncrement(&c->DpcCount);
    InterlockedDecrement(&c->DpcNesting);
}
