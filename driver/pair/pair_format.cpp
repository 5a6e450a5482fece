// The format limits of a channel pair: the rates and sample formats a
// stream may ask of it.
#include "clock/clock.h"
#include "core/card_context.h"
#include "pair/pair.h"

namespace {

CARD_CONTEXT* CardOf(const CHANNEL_PAIR* pair) { return pair->Block ? pair->Block->Card : nullptr; }

// The block whose ranges bind the pair.
const FUNCTION_BLOCK* RangeBlock(const CHANNEL_PAIR* pair) {
    CARD_CONTEXT* c = CardOf(pair);
    if (pair->InMultichannelGroup && c && c->Blocks[BLOCK_MULTICHANNEL]) return c->Blocks[BLOCK_MULTICHANNEL];
    return pair->Block;
}

// The source the pair runs on.
const CLOCK_SOURCE* SourceOf(const CHANNEL_PAIR* pair) {
    CARD_CONTEXT* c = CardOf(pair);
    return c && c->ClockNode ? c->ClockNode->Current : nullptr;
}

// Other pairs use the pair's clock: an open pair counts the pairs of its
// own stream among the node's users.
bool UsedByOthers(const CHANNEL_PAIR* pair) {
    CARD_CONTEXT* c = CardOf(pair);
    if (!c || !c->ClockNode) return false;
    const ULONG users = c->ClockNode->Users;
    if (!pair->Open) return users > 0;
    return users > (pair->Channels + 1) / 2;
}

bool AllowRateConflict(const CHANNEL_PAIR* pair) {
    CARD_CONTEXT* c = CardOf(pair);
    return c && c->AllowRateConflict;
}

}  // namespace

void GetPairRateRange(CHANNEL_PAIR* pair, PULONG minimum, PULONG maximum) {
    const CLOCK_SOURCE* source = SourceOf(pair);
    if (!AllowRateConflict(pair) && source && UsedByOthers(pair)) {
        *minimum = *maximum = EffectiveRate(source);
        return;
    }
    const BLOCK_KIND& caps = RangeBlock(pair)->Caps;
    ULONG lo = caps.MinRate, hi = caps.MaxRate;
    if (source && source->RateMin && source->RateMin > lo) lo = source->RateMin;
    if (source && source->RateMax && source->RateMax < hi) hi = source->RateMax;
    *minimum = lo;
    *maximum = hi;
}

BOOLEAN IsRateAllowed(CHANNEL_PAIR* pair, ULONG rate) {
    const BLOCK_KIND& caps = RangeBlock(pair)->Caps;
    if (rate < caps.MinRate || rate > caps.MaxRate) return FALSE;
    const CLOCK_SOURCE* source = SourceOf(pair);
    if (source && source->RateMin && rate < source->RateMin) return FALSE;
    if (source && source->RateMax && rate > source->RateMax) return FALSE;
    return TRUE;
}

BOOLEAN IsFormatAllowed(CHANNEL_PAIR* pair, const PAIR_FORMAT* format) {
    if (format->Unconverted) return TRUE;
    if (format->Tag != kFormatTagPcm && format->Tag != kFormatTagPassThrough) return FALSE;
    const FUNCTION_BLOCK* block = RangeBlock(pair);
    const BLOCK_KIND& caps = block->Caps;
    if (format->BitsPerSample < caps.MinBits || format->BitsPerSample > caps.MaxBits) return FALSE;
    const ULONG maxChannels = pair->InMultichannelGroup && block->Type == BLOCK_TYPE_MULTICHANNEL
                                  ? 2 * block->NumOutputPairs
                                  : 2;
    if (pair->InMultichannelGroup ? (format->Channels == 0 || format->Channels > maxChannels)
                                  : format->Channels != 2)
        return FALSE;
    return IsRateAllowed(pair, format->Rate);
}
