// The card DPC's work: the ASIO rendezvous and the block transfer.
#pragma once

#include <wdm.h>

struct CARD_CONTEXT;

// The card's DPC (context: the physical device object; arg2: the card instance).
void CardDpcWork(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);

// The card's DPC lock: while it is held no DPC body of the card runs (one
// that comes meanwhile leaves its work to the next). Raises to
// DISPATCH_LEVEL and waits for a running body.
KIRQL AcquireCardDpcLock(CARD_CONTEXT* context);
void ReleaseCardDpcLock(CARD_CONTEXT* context, KIRQL old);

// "DmaWaitMcs" as the DPC waits it: below one block (half the counter's
// buffer) at the rate in force, in microseconds.
ULONG BoundedDmaWaitUs(const CARD_CONTEXT* context);
