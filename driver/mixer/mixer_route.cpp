// The output pairs' routes: each half plays the pair's own DMA data or an
// input channel, now or while the input's pair records; each half holds
// its source pair's route-clock claim.
#include "clock/clock.h"
#include "core/card_context.h"
#include "mixer/mixer.h"

namespace {

constexpr LONG kRefused = -10;

CARD_CONTEXT* CardOf(const CHANNEL_PAIR* pair) { return pair && pair->Block ? pair->Block->Card : nullptr; }

// The input pair that holds an input channel of the card, or nullptr.
CHANNEL_PAIR* InputPairOf(CARD_CONTEXT* c, LONG input) {
    for (ULONG k = 0; k < kNumIoBlocks; ++k) {
        FUNCTION_BLOCK* b = c->Blocks[k];
        for (ULONG i = 0; b && i < b->NumInputPairs; ++i) {
            CHANNEL_PAIR* p = b->InputPairs[i];
            if (ULONG(input) >= p->FirstChannel && ULONG(input) < p->FirstChannel + 2) return p;
        }
    }
    return nullptr;
}

// The pair a route half draws from: the output pair itself, or the input
// pair of its channel; nullptr for a half that cannot be applied.
CHANNEL_PAIR* SourceOf(CHANNEL_PAIR* out, const PAIR_ROUTE& half) {
    CARD_CONTEXT* c = CardOf(out);
    switch (half.Mode) {
        case RM_PLAY_DMA:
            return out;
        case RM_REC_DMA_NOW:
        case RM_REC_DMA_ON_REC:
            if (half.Input < 0 || ULONG(half.Input) >= CardInputChannels(c)) return nullptr;
            return InputPairOf(c, half.Input);
        default:
            return nullptr;
    }
}

// Drops a half's route: its claim, its slot in the source pair and the
// route word.
void ReleaseHalf(CHANNEL_PAIR* out, ULONG ch) {
    CARD_CONTEXT* c = CardOf(out);
    const ULONG channel = out->FirstChannel + ch;
    CHANNEL_PAIR* source = SourceOf(out, out->Route[ch]);
    if (out->RouteClaimed[ch] && source) ReleaseRouteClock(source);
    out->RouteClaimed[ch] = FALSE;
    if (source && source != out && channel < kRouteSlots) source->RouteSlot[channel] = -1;
    WriteDspRoute(c, channel, -1);
}

// Stores a half and writes its route word; the claim is taken.
void ApplyHalf(CHANNEL_PAIR* out, ULONG ch, const PAIR_ROUTE& half, CHANNEL_PAIR* source) {
    CARD_CONTEXT* c = CardOf(out);
    const ULONG channel = out->FirstChannel + ch;
    out->Route[ch] = half;
    out->RouteClaimed[ch] = TRUE;
    LONG active = -1;
    if (half.Mode == RM_REC_DMA_NOW) active = half.Input;
    if (half.Mode == RM_REC_DMA_ON_REC) {
        if (channel < kRouteSlots) source->RouteSlot[channel] = static_cast<SHORT>(half.Input);
        if (source->Running && !source->Paused) active = half.Input;
    }
    WriteDspRoute(c, channel, active);
}

}  // namespace

LONG SetRoute(CHANNEL_PAIR* pair, const PAIR_ROUTE route[2]) {
    if (!CardOf(pair) || pair->Direction != PAIR_OUTPUT) return kRefused;
    CHANNEL_PAIR* sources[2];
    for (ULONG ch = 0; ch < 2; ++ch)
        if (!(sources[ch] = SourceOf(pair, route[ch]))) return kRefused;
    // Both claims first: a refused claim leaves the old route whole.
    LONG result = ClaimRouteClock(sources[0]);
    if (result != 1) return result;
    result = ClaimRouteClock(sources[1]);
    if (result != 1) {
        ReleaseRouteClock(sources[0]);
        return result;
    }
    for (ULONG ch = 0; ch < 2; ++ch) ReleaseHalf(pair, ch);
    for (ULONG ch = 0; ch < 2; ++ch) ApplyHalf(pair, ch, route[ch], sources[ch]);
    return result;
}

void ActivateInputRoutes(CHANNEL_PAIR* input, BOOLEAN on) {
    CARD_CONTEXT* c = CardOf(input);
    if (!c || input->Direction != PAIR_INPUT) return;
    const ULONG outputs = c->DmaChannels / 2 < kRouteSlots ? c->DmaChannels / 2 : kRouteSlots;
    for (ULONG channel = 0; channel < outputs; ++channel)
        if (input->RouteSlot[channel] >= 0) WriteDspRoute(c, channel, on ? input->RouteSlot[channel] : -1);
}

void AsioResetOutputs(CHANNEL_PAIR* pair) {
    if (!CardOf(pair) || pair->Direction != PAIR_OUTPUT) return;
    if (pair->ResetCount == 0) {
        for (ULONG ch = 0; ch < 2; ++ch) {
            pair->SavedRoute[ch] = pair->Route[ch];
            pair->SavedVolume[ch] = pair->Volume[ch];
            pair->SavedMute[ch] = pair->Mute[ch];
        }
    }
    ++pair->ResetCount;
    const PAIR_ROUTE own[2] = {{RM_PLAY_DMA, 0}, {RM_PLAY_DMA, 0}};
    const USHORT unity[2] = {kUnityVolume, kUnityVolume};
    const USHORT unmuted[2] = {0, 0};
    SetRoute(pair, own);
    SetOutputVolumes(pair, unity);
    SetOutputMutes(pair, unmuted);
}
