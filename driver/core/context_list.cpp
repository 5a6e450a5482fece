// The list of built card contexts and the lookups over a context's tree.
#include "core/card_context.h"

namespace {
CARD_CONTEXT* g_FirstContext;
ULONG g_ContextCount;
}  // namespace

CHANNEL_PAIR* FindPair(CARD_CONTEXT* c, ULONG direction, ULONG index) {
    if (!c) return nullptr;
    for (ULONG k = 0; k < kNumIoBlocks; ++k) {
        FUNCTION_BLOCK* b = c->Blocks[k];
        if (!b) continue;
        const ULONG n = direction == PAIR_OUTPUT ? b->NumOutputPairs : b->NumInputPairs;
        if (index < n) return direction == PAIR_OUTPUT ? b->OutputPairs[index] : b->InputPairs[index];
        index -= n;
    }
    return nullptr;
}

CHANNEL_PAIR* FindOutputPair(CARD_CONTEXT* c, ULONG outputPair) { return FindPair(c, PAIR_OUTPUT, outputPair); }

CARD_CONTEXT* CardContextByNumber(LONG cardNumber) {
    for (CARD_CONTEXT* c = g_FirstContext; c; c = c->Next)
        if (c->CardNumber == cardNumber) return c;
    return nullptr;
}

ULONG CardContextCount() { return g_ContextCount; }
CARD_CONTEXT* FirstCardContext() { return g_FirstContext; }

CARD_CONTEXT* LinkedPredecessor(CARD_CONTEXT* previous, LONG cardNumber) {
    if (previous && previous->Linked) return previous;
    CARD_CONTEXT* found = nullptr;
    for (CARD_CONTEXT* c = g_FirstContext; c && c->CardNumber < cardNumber; c = c->Next) found = c;
    return found;
}

void LinkCardContext(CARD_CONTEXT* c, CARD_CONTEXT* previous) {
    CARD_CONTEXT* next = previous ? previous->Next : g_FirstContext;
    c->Prev = previous;
    c->Next = next;
    if (previous)
        previous->Next = c;
    else
        g_FirstContext = c;
    if (next) next->Prev = c;
    c->Linked = TRUE;
}

void UnlinkCardContext(CARD_CONTEXT* c) {
    if (!c->Linked) return;
    if (c->Prev)
        c->Prev->Next = c->Next;
    else if (g_FirstContext == c)
        g_FirstContext = c->Next;
    if (c->Next) c->Next->Prev = c->Prev;
    c->Prev = c->Next = nullptr;
    c->Linked = FALSE;
}

void CountCardContext(CARD_CONTEXT* c, BOOLEAN counted) {
    if (counted && !c->Counted) {
        ++g_ContextCount;
        c->Counted = TRUE;
    } else if (!counted && c->Counted) {
        --g_ContextCount;
        c->Counted = FALSE;
    }
}

ULONG ChannelsPerSlice(const CARD_CONTEXT* c, const TPciCfg& pciCfg) {
    if (!c->MultiSlice) return c->DmaChannels;
    ULONG s = pciCfg.DmaNumChnPerSlice;
    const ULONG most = c->DmaChannels / 2;
    if (s > most) s = most;
    if (s < 2) s = 2;
    return s & (~s + 1);  // its lowest set bit: a power of two
}

