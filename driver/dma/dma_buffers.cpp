// The DMA buffer layout: slices of channel regions, blocks of 16 frames.
#include "core/card_context.h"
#include "dma/dma.h"
#include <wdm.h>
#include "tavrinzx8/card_registers.h"

namespace {

constexpr ULONG kFramesPerBlock = 16;
constexpr ULONG kRegionBytesPerBlock = kFramesPerBlock * 4;

ULONG Clamp(ULONG v, ULONG lo, ULONG hi) { return v < lo ? lo : v > hi ? hi : v; }

template <typename F>
void ForEachPair(CARD_CONTEXT* c, F&& f) {
    for (ULONG k = 0; k < kNumIoBlocks; ++k) {
        FUNCTION_BLOCK* b = c->Blocks[k];
        for (ULONG i = 0; b && i < b->NumInputPairs + b->NumOutputPairs; ++i)
            f(i < b->NumInputPairs ? b->InputPairs[i] : b->OutputPairs[i - b->NumInputPairs]);
    }
}

// Every pair's buffer for the block count in use: its pointers back to the
// start, a whole buffer to fill.
void LayOutPairs(CARD_CONTEXT* c) {
    const ULONG length = c->DmaBlocks * kFramesPerBlock;  // frames (words) per channel region
    ForEachPair(c, [&](CHANNEL_PAIR* p) {
        const ULONG slice = p->DmaSlot / c->DmaChnPerSlice;
        auto* base = static_cast<volatile ULONG*>(c->DmaSliceBuffer[slice]);
        p->BufferStart = p->BufferCurrent = p->FillPointer = base + size_t(p->DmaSlot % c->DmaChnPerSlice) * length;
        p->FramesPending = 0;
        p->FramesToWrap = length;
        p->FramesToFill = 0;
    });
    if (c->PairCounter) c->PairCounter->BufferLength = length;
}

// One zeroed common buffer per slice for `allocated` blocks; FALSE (and
// nothing allocated) when any is refused.
bool AllocateSlices(CARD_CONTEXT* c, ULONG slices, ULONG channelsPerSlice, ULONG allocated, PVOID* buffers,
                    LARGE_INTEGER* addresses, ULONG* sliceBytes) {
    PDMA_ADAPTER a = c->DmaAdapter;
    const ULONGLONG bytes = ULONGLONG(allocated) * channelsPerSlice * kRegionBytesPerBlock;
    if (!a || bytes > 0xFFFFFFFFull) return false;
    *sliceBytes = static_cast<ULONG>(bytes);
    for (ULONG s = 0; s < slices; ++s) {
        buffers[s] = a->DmaOperations->AllocateCommonBuffer(a, *sliceBytes, &addresses[s], FALSE);
        if (!buffers[s]) {
            for (ULONG k = 0; k < s; ++k) a->DmaOperations->FreeCommonBuffer(a, *sliceBytes, addresses[k], buffers[k], FALSE);
            return false;
        }
        RtlZeroMemory(buffers[s], *sliceBytes);
    }
    return true;
}

void FreeSlices(CARD_CONTEXT* c) {
    for (ULONG s = 0; s < kMaxDmaSlices; ++s) {
        if (!c->DmaSliceBuffer[s]) continue;
        PDMA_ADAPTER a = c->DmaAdapter;
        a->DmaOperations->FreeCommonBuffer(a, c->DmaSliceBytes, c->DmaSliceAddress[s], c->DmaSliceBuffer[s], FALSE);
        c->DmaSliceBuffer[s] = nullptr;
        c->DmaSliceAddress[s].QuadPart = 0;
    }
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
    if (!c->DmaAdapter || !c->DmaChannels || !ApplyDmaLimits(c, pciCfg, &l)) return 0;
    FreeDmaBuffers(c);
    const ULONG allocated = (l.Blocks + l.AllocStep - 1) / l.AllocStep * l.AllocStep;
    if (!AllocateSlices(c, l.Slices, l.ChannelsPerSlice, allocated, c->DmaSliceBuffer, c->DmaSliceAddress,
                        &c->DmaSliceBytes))
        return 0;
    c->DmaChnPerSlice = l.ChannelsPerSlice;
    c->DmaSlices = l.Slices;
    c->DmaBlocks = l.Blocks;
    c->DmaBlocksAllocated = allocated;
    LayOutPairs(c);
    return 1;
}

void FreeDmaBuffers(CARD_CONTEXT* c) {
    FreeSlices(c);
    ForEachPair(c, [](CHANNEL_PAIR* p) { p->BufferStart = p->BufferCurrent = p->FillPointer = nullptr; });
    c->DmaSlices = c->DmaBlocks = c->DmaBlocksAllocated = c->DmaSliceBytes = 0;
}

void WriteDmaLayout(CARD_CONTEXT* c) {
    if (!c->DmaSlices) return;
    if (!c->MultiSlice) {
        WriteRegister(c, REG_DMA_ADDRESS, static_cast<ULONG>(c->DmaSliceAddress[0].QuadPart));
    } else {
        WriteRegister(c, REG_PCIE_SLICE, c->DmaChnPerSlice);
        const bool low = (c->ProductInfo.HwFlags & 0x3000) == 0x3000;
        const uint32_t* table = low ? zx8reg::kSliceTable3000 : zx8reg::kSliceTable;
        const ULONG half = (c->DmaSlices + 1) / 2;
        for (ULONG s = 0; s < c->DmaSlices; ++s) {
            const ULONG offset = table[s < half ? 0 : 1] + (s < half ? s : s - half) * 8;
            volatile ULONG* word = c->Window[0] + offset / 4;
            WriteCardWord(word, static_cast<ULONG>(c->DmaSliceAddress[s].QuadPart));
            WriteCardWord(word + 1, static_cast<ULONG>(c->DmaSliceAddress[s].QuadPart >> 32));
        }
    }
    WriteRegister(c, REG_BLOCK_COUNT, c->DmaBlocks);
    WriteRegister(c, zx8reg::kRegionSize, c->DmaBlocks * kRegionBytesPerBlock);
}

void SetBlockCount(CARD_CONTEXT* c, const TPciCfg* pciCfg) {
    if (!c->DmaSlices) return;
    TPciCfg wanted = *pciCfg;
    wanted.DmaNumChnPerSlice = c->DmaChnPerSlice;  // the layout of the set-up stays
    DMA_LIMITS l;
    if (!ApplyDmaLimits(c, &wanted, &l)) return;
    ULONG blocks = l.Blocks;
    if (blocks > c->DmaBlocksAllocated) {
        const ULONG allocated = (blocks + l.AllocStep - 1) / l.AllocStep * l.AllocStep;
        PVOID buffers[kMaxDmaSlices] = {};
        LARGE_INTEGER addresses[kMaxDmaSlices] = {};
        ULONG bytes = 0;
        if (AllocateSlices(c, c->DmaSlices, c->DmaChnPerSlice, allocated, buffers, addresses, &bytes)) {
            FreeSlices(c);
            for (ULONG s = 0; s < c->DmaSlices; ++s) {
                c->DmaSliceBuffer[s] = buffers[s];
                c->DmaSliceAddress[s] = addresses[s];
            }
            c->DmaSliceBytes = bytes;
            c->DmaBlocksAllocated = allocated;
        } else {
            blocks = c->DmaBlocksAllocated & ~1u;  // what the allocation allows
        }
    }
    // The set-up's first call writes the layout although the count is the one laid out.
    if (blocks == c->DmaBlocks && RegisterShadow(c, REG_BLOCK_COUNT) == blocks) return;
    c->DmaBlocks = blocks;
    // The old layout's words must not play under the new one.
    for (ULONG s = 0; s < c->DmaSlices; ++s) RtlZeroMemory(c->DmaSliceBuffer[s], c->DmaSliceBytes);
    LayOutPairs(c);
    WriteDmaLayout(c);
    ForEachPair(c, [](CHANNEL_PAIR* p) {
        if (p->OwnerBufferChanged) p->OwnerBufferChanged(p);
    });
}
