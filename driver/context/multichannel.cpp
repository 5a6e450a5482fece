// The multichannel group and the Windows wave devices of a card.
#include <cstring>

#include "config/card_settings.h"
#include "context/context_build.h"
#include <wdm.h>
#include "kservice/memory.h"
#include "kservice/pooltags.h"

namespace {

void FreePairArray(CHANNEL_PAIR** a) {
    if (a) ExFreePoolWithTag(a, TAG_UNI1);
}

CHANNEL_PAIR** NewPairArray(ULONG n) {
    return n ? static_cast<CHANNEL_PAIR**>(AllocZeroed(sizeof(CHANNEL_PAIR*) * n)) : nullptr;
}

// The pairs numbered first .. first + count - 1 of one direction, up to the
// first that does not exist.
ULONG Collect(CARD_CONTEXT* c, ULONG direction, ULONG first, ULONG count, CHANNEL_PAIR** out) {
    ULONG n = 0;
    for (; n < count; ++n) {
        CHANNEL_PAIR* p = FindPair(c, direction, first + n);
        if (!p) break;
        out[n] = p;
    }
    return n;
}

void Mark(FUNCTION_BLOCK* mc, BOOLEAN member) {
    for (ULONG i = 0; i < mc->NumOutputPairs; ++i) mc->OutputPairs[i]->InMultichannelGroup = member;
    for (ULONG i = 0; i < mc->NumInputPairs; ++i) mc->InputPairs[i]->InMultichannelGroup = member;
}

}  // namespace

namespace {

// The group of a block placed inside one DMA slice: its first pair and
// count. A pair's place in its slice is its slot modulo the slice size
// (modulo the direction's half on a single-slice card, whose one slice
// holds both directions).
MULTICHANNEL_RESULT FitGroup(CARD_CONTEXT* c, const TCardConfig* block, ULONG* firstOut, ULONG* countOut) {
    ULONG first = block->MultiChnCfg[0].First;
    ULONG count = block->MultiChnCfg[0].Count;
    CHANNEL_PAIR* lead = FindOutputPair(c, first);
    if (!lead) return MULTICHANNEL_REFUSED;
    const TPciCfg pciCfg = block->PciCfg;
    const ULONG slice = ChannelsPerSlice(c, pciCfg);
    if (count > slice / 2) count = slice / 2;
    const ULONG half = c->DmaChannels / 2;
    const ULONG unit = slice < half ? slice : half;
    const ULONG end = 2 * count + lead->DmaSlot % unit;
    if (end > slice) {
        const ULONG back = (end % slice) / 2;
        if (back > first) return MULTICHANNEL_REFUSED;
        first -= back;
        if (!FindOutputPair(c, first)) return MULTICHANNEL_REFUSED;
    }
    *firstOut = first;
    *countOut = count;
    return MULTICHANNEL_BUILT;
}

// Every pair of the group can do what its first can.
bool GroupAlike(CARD_CONTEXT* c, ULONG first, ULONG count) {
    const BLOCK_KIND& kind = FindOutputPair(c, first)->Block->Caps;
    for (ULONG direction : {ULONG(PAIR_OUTPUT), ULONG(PAIR_INPUT)})
        for (ULONG i = 0; i < count; ++i) {
            CHANNEL_PAIR* p = FindPair(c, direction, first + i);
            if (!p) break;
            if (!SameCapabilities(p->Block->Caps, kind)) return false;
        }
    return true;
}

}  // namespace

MULTICHANNEL_RESULT CheckMultichannelGroup(CARD_CONTEXT* c, const TCardConfig* block) {
    ULONG first = 0, count = 0;
    const MULTICHANNEL_RESULT fit = FitGroup(c, block, &first, &count);
    if (fit != MULTICHANNEL_BUILT) return fit;
    return GroupAlike(c, first, count) ? MULTICHANNEL_BUILT : MULTICHANNEL_UNLIKE;
}

MULTICHANNEL_RESULT GroupMultichannel(CARD_CONTEXT* c, const TCardConfig* block) {
    ULONG first = 0, count = 0;
    const MULTICHANNEL_RESULT fit = FitGroup(c, block, &first, &count);
    if (fit != MULTICHANNEL_BUILT) return fit;
    if (!GroupAlike(c, first, count)) return MULTICHANNEL_UNLIKE;
    CHANNEL_PAIR* lead = FindOutputPair(c, first);

    CHANNEL_PAIR** outs = NewPairArray(count);
    CHANNEL_PAIR** ins = NewPairArray(count);
    if (count && (!outs || !ins)) {
        FreePairArray(outs);
        FreePairArray(ins);
        return MULTICHANNEL_FAILED;
    }
    const ULONG nOut = Collect(c, PAIR_OUTPUT, first, count, outs);
    const ULONG nIn = Collect(c, PAIR_INPUT, first, count, ins);

    // The group offers what all of its pairs can.
    BLOCK_KIND caps = lead->Block->Caps;
    for (ULONG i = 0; i < nOut + nIn; ++i) {
        const BLOCK_KIND& k = (i < nOut ? outs[i] : ins[i - nOut])->Block->Caps;
        if (k.MinRate > caps.MinRate) caps.MinRate = k.MinRate;
        if (k.MaxRate < caps.MaxRate) caps.MaxRate = k.MaxRate;
        if (k.MinBits > caps.MinBits) caps.MinBits = k.MinBits;
        if (k.MaxBits < caps.MaxBits) caps.MaxBits = k.MaxBits;
    }
    FUNCTION_BLOCK* mc = c->Blocks[BLOCK_MULTICHANNEL];
    if (!mc) {
        mc = static_cast<FUNCTION_BLOCK*>(AllocZeroed(sizeof(FUNCTION_BLOCK)));
        if (mc) {
            mc->Index = BLOCK_MULTICHANNEL;
            mc->Type = BLOCK_TYPE_MULTICHANNEL;
            mc->Card = c;
            c->Blocks[BLOCK_MULTICHANNEL] = mc;
        }
    }
    if (!mc) {
        FreePairArray(outs);
        FreePairArray(ins);
        return MULTICHANNEL_FAILED;
    }

    c->Settings->MultiChnCfg[0].First = first;
    c->Settings->MultiChnCfg[0].Count = count;
    Mark(mc, FALSE);
    FreePairArray(mc->OutputPairs);
    FreePairArray(mc->InputPairs);
    mc->OutputPairs = outs;
    mc->NumOutputPairs = nOut;
    mc->InputPairs = ins;
    mc->NumInputPairs = nIn;
    Mark(mc, TRUE);
    mc->FirstPair = first;
    mc->FirstChannel = lead->FirstChannel;
    mc->Caps = caps;
    mc->SampleBytes = caps.BytesPerSample;
    mc->SampleValidBits = caps.ValidBits;
    return MULTICHANNEL_BUILT;
}

int BuildMultichannelBlock(CARD_CONTEXT* c, const TCardConfig* block) {
    return GroupMultichannel(c, block) == MULTICHANNEL_BUILT ? 1 : 0;
}

void AssignWaveDevices(CARD_CONTEXT* c) {
    ULONG given = 0;
    for (ULONG k = 0; k < kNumIoBlocks; ++k) {
        FUNCTION_BLOCK* b = c->Blocks[k];
        if (!b) continue;
        for (ULONG i = 0; i < b->NumOutputPairs; ++i) {
            CHANNEL_PAIR* p = b->OutputPairs[i];
            p->HasWaveDevice = given < c->WaveDeviceCount && !b->Disabled && !p->InMultichannelGroup;
            if (p->HasWaveDevice) ++given;
        }
    }
    // A one-sided block (fewer or no input pairs) still offers its sides.
    if (FUNCTION_BLOCK* mc = c->Blocks[BLOCK_MULTICHANNEL])
        mc->Enabled = !mc->Disabled && mc->NumOutputPairs + mc->NumInputPairs > 0;
}
