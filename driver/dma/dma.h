// The card's DMA engine and hardware start: the bus-master adapter, the
// buffer layout in slices and blocks, the hardware start, the interrupt
// test, the hardware's restore and stop.
//
//   GetDmaAdapter(ctx);                 // while the context is built
//   SetUpDmaBuffers(ctx, &pciCfg);      // buffers laid out, pairs given theirs
//   LONG r = StartCard(ctx);            // a start-up code (1 started)
//   StopCardHardware(ctx);  FreeDmaBuffers(ctx);  ReleaseDmaAdapter(ctx);
#pragma once

#include "base/types.h"
#include "tavrinzx8/card_config.h"

struct CARD_CONTEXT;

// ---------------------------------------------------------------- buffers
// The block-count limits: channels per slice (multi-slice: at least 2, at
// most channels / 2, its lowest set bit; single-slice: all channels), the
// block count (multi-slice 2..1024, single-slice 4..256, made even) and the
// allocation step (16..512).
struct DMA_LIMITS {
    ULONG ChannelsPerSlice;
    ULONG Slices;
    ULONG Blocks;
    ULONG AllocStep;
};
// FALSE when the layout needs more than 64 slices.
BOOLEAN ApplyDmaLimits(const CARD_CONTEXT* context, const TPciCfg* pciCfg, DMA_LIMITS* limits);

// Allocates one zeroed buffer per slice (blocks x channels per slice x 64
// bytes, in multiples of the allocation step) and gives every pair of the
// I/O blocks its buffer: slice = slot / channels per slice, start = slice
// buffer + (slot mod channels per slice) x buffer length x 4 bytes. The
// pair counter's buffer length becomes blocks x 16 frames. 1 or 0 (no
// memory, or a layout beyond the limits; nothing is kept then).
int SetUpDmaBuffers(CARD_CONTEXT* context, const TPciCfg* pciCfg);
void FreeDmaBuffers(CARD_CONTEXT* context);

// ---------------------------------------------------------------- adapter
// The card's bus-master adapter: 1 obtained (or not needed yet), 0 failed.
int GetDmaAdapter(CARD_CONTEXT* context);
void ReleaseDmaAdapter(CARD_CONTEXT* context);

// ---------------------------------------------------------------- start and stop
// The hardware start: 1 started, -38 invalid FPGA, -35 DMA set-up failed,
// -8 no context; START_UNSUPPORTED while the hardware start is not built.
LONG StartCard(CARD_CONTEXT* context);
// The start's interrupt test: 1, -26 or -37.
LONG TestInterrupt(CARD_CONTEXT* context);
// StopCard's first steps: enable words cleared, the DMA stopped.
void StopCardHardware(CARD_CONTEXT* context);
// Power: the hardware suspended (DMA stopped) and restored (hardware state,
// enable words and DMA written again).
void SuspendCardHardware(CARD_CONTEXT* context);
void RestoreAndRestart(CARD_CONTEXT* context);
