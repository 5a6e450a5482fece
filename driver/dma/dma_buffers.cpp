// The DMA buffer layout: slices of channel regions, blocks of 16 frames.
#include "core/card_context.h"
#include "dma/dma.h"
#include "kernel/dma.h"
#include "kernel/rtl.h"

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
    PDMA_ADAPTER a = c->DmaAdapter;
    if (!a || !c->DmaChannels || !ApplyDmaLimits(c, pciCfg, &l)) return 0;
    FreeDmaBuffers(c);
    const ULONG allocated = (l.Blocks + l.AllocStep - 1) / l.AllocStep * l.AllocStep;
    const ULONGLONG bytes = ULONGLONG(allocated) * l.ChannelsPerSlice * kRegionBytesPerBlock;
    if (bytes > 0xFFFFFFFFull) return 0;
    c->DmaSliceBytes = static_cast<ULONG>(bytes);
    for (ULONG s = 0; s < l.Slices; ++s) {
        c->DmaSliceBuffer[s] = a->DmaOperations->AllocateCommonBuffer(a, c->DmaSliceBytes, &c->DmaSliceAddress[s], FALSE);
        if (!c->DmaSliceBuffer[s]) {
            FreeDmaBuffers(c);
            return 0;
        }
        RtlZeroMemory(c->DmaSliceBuffer[s], c->DmaSliceBytes);
    }
    c->DmaChnPerSlice = l.ChannelsPerSlice;
    c->DmaSlices = l.Slices;
    c->DmaBlocks = l.Blocks;
    c->DmaBlocksAllocated = allocated;
    LayOutPairs(c);
    return 1;
}

void FreeDmaBuffers(CARD_CONTEXT* c) {
    for (ULONG s = 0; s < kMaxDmaSlices; ++s) {
        if (!c->DmaSliceBuffer[s]) continue;
        PDMA_ADAPTER a = c->DmaAdapter;
        a->DmaOperations->FreeCommonBuffer(a, c->DmaSliceBytes, c->DmaSliceAddress[s], c->DmaSliceBuffer[s], FALSE);
        c->DmaSliceBuffer[s] = nullptr;
        c->DmaSliceAddress[s].QuadPart = 0;
    }
    for (ULONG k = 0; k < kNumIoBlocks; ++k) {
        FUNCTION_BLOCK* b = c->Blocks[k];
        for (ULONG i = 0; b && i < b->NumInputPairs + b->NumOutputPairs; ++i) {
            CHANNEL_PAIR* p = i < b->NumInputPairs ? b->InputPairs[i] : b->OutputPairs[i - b->NumInputPairs];
            p->BufferStart = p->BufferCurrent = nullptr;
        }
    }
    c->DmaSlices = c->DmaBlocks = c->DmaBlocksAllocated = c->DmaSliceBytes = 0;
}
