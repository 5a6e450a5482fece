// The DMA buffer layout: slices of channel regions, blocks of 16 frames.
#include "core/card_context.h"
#include "dma/dma.h"
#include "kservice/usermap.h"

namespace {

constexpr ULONG kFramesPerBlock = 16;
constexpr ULONG kRegionBytesPerBlock = kFramesPerBlock * 4;

ULONG Clamp(ULONG v, ULONG lo, ULONG hi) { return v < lo ? lo : v > hi ? hi : v; }

void LayOutPairs(CARD_CONTEXT* c) {
    const ULONG length = c->DmaBlocks * kFramesPerBlock;  // frames (words) per channel region
    for (ULONG k = 0; k < kNumIoBlocks; ++k) {
        FUNCTION_BLOCK* b = c->Blocks[k];
        for (ULONG i = 0; b && i < b->NumInputPairs + b->NumOutputPairs; ++i) {
            CHANNEL_PAIR* p = i < b->NumInputPairs ? b->InputPairs[i] : b->OutputPairs[i - b->NumInputPairs];
            const ULONG slice = p->DmaSlot / c->DmaChnPerSlice;
            auto* base = static_cast<volatile ULONG*>(c->DmaSliceBuffer[slice]);
            p->BufferStart = p->BufferCurrent = base + size_t(p->DmaSlot % c->DmaChnPerSlice) * length;
        }
    }
    if (c->PairCounter) c->PairCounter->BufferLength = length;
}

}  // namespace

BOOLEAN ApplyDmaLimits(const CARD_CONTEXT* c, const TPciCfg* pciCfg, DMA_LIMITS* limits) {
    limits->ChannelsPerSlice = ChannelsPerSlice(c, *pciCfg);
    limits->Slices = c->MultiSlice ? c->DmaChannels / limits->ChannelsPerSlice : 1;
    ULONG blocks = c->MultiSlice ? Clamp(pciCfg->DmaNumBlocks, 2, 1024) : Clamp(pciCfg->DmaNumBlocks, 4, 256);
    limits->Blocks = (blocks + 1) & ~1u;
    limits->AllocStep = Clamp(pciCfg->DmaNumBlocksAllocStep, 16, 512);
    return limits->Slices >= 1 && limits->Slices <= kMaxDmaSlices;
}

int SetUpDmaBuffers(CARD_CONTEXT* c, const TPciCfg* pciCfg) {
    DMA_LIMITS l;
    if (!c->DmaChannels || !ApplyDmaLimits(c, pciCfg, &l)) return 0;
    FreeDmaBuffers(c);
    const ULONG allocated = (l.Blocks + l.AllocStep - 1) / l.AllocStep * l.AllocStep;
    const SIZE_T bytes = SIZE_T(allocated) * l.ChannelsPerSlice * kRegionBytesPerBlock;
    for (ULONG s = 0; s < l.Slices; ++s) {
        c->DmaSliceBuffer[s] = AllocContiguous(bytes);
        if (!c->DmaSliceBuffer[s]) {
            FreeDmaBuffers(c);
            return 0;
        }
    }
    c->DmaChnPerSlice = l.ChannelsPerSlice;
    c->DmaSlices = l.Slices;
    c->DmaBlocks = l.Blocks;
    c->DmaBlocksAllocated = allocated;
    LayOutPairs(c);
    return 1;
}

void FreeDmaBuffers(CARD_CONTEXT* c) {
    for (PVOID& b : c->DmaSliceBuffer)
        if (b) {
            FreeContiguous(b);
            b = nullptr;
        }
    for (ULONG k = 0; k < kNumIoBlocks; ++k) {
        FUNCTION_BLOCK* b = c->Blocks[k];
        for (ULONG i = 0; b && i < b->NumInputPairs + b->NumOutputPairs; ++i) {
            CHANNEL_PAIR* p = i < b->NumInputPairs ? b->InputPairs[i] : b->OutputPairs[i - b->NumInputPairs];
            p->BufferStart = p->BufferCurrent = nullptr;
        }
    }
    c->DmaSlices = c->DmaBlocks = c->DmaBlocksAllocated = 0;
}
