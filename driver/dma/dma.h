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

// Allocates one zeroed common buffer per slice through the card's adapter
// (blocks x channels per slice x 64 bytes, in multiples of the allocation
// step), keeps each one's bus address, and gives every pair of the
// I/O blocks its buffer: slice = slot / channels per slice, start = slice
// buffer + (slot mod channels per slice) x buffer length x 4 bytes. The
// pair counter's buffer length becomes blocks x 16 frames. 1 or 0 (no
// adapter, no memory, or a layout beyond the limits; nothing is kept then).
int SetUpDmaBuffers(CARD_CONTEXT* context, const TPciCfg* pciCfg);
void FreeDmaBuffers(CARD_CONTEXT* context);

// ---------------------------------------------------------------- adapter
// The card's bus-master adapter for its device on the bus (32-bit bus
// addresses single-slice, 64-bit multi-slice), with common buffers: 1, or
// 0 (a channel count that is no power of two, no adapter, or no memory for
// the buffer-size list). The card is counted among the adapters' users
// (and the single-slice cards) and the buffer-size list rebuilt.
int GetDmaAdapter(CARD_CONTEXT* context);
// Uncounts the card, rebuilds the list (freed with its last user) and puts
// the adapter back. The DMA buffers are freed first.
void ReleaseDmaAdapter(CARD_CONTEXT* context);

// ---------------------------------------------------------------- buffer-size list
// The driver-wide list of ASIO buffer sizes, from the first card's adapter
// to the last card's release: Entries (contiguous memory below 4 GB, room
// for 513 entries, mapped read-only to clients) holds 1 (automatic), then
// the sizes in steps of 16: 16 .. 8192 while every card is multi-slice,
// 32 .. 2048 once a single-slice card is present. Count includes entry 0.
constexpr ULONG kBufferSizeListEntries = 513;
struct BUFFER_SIZE_LIST {
    PULONG Entries;  // nullptr while no card holds an adapter
    ULONG Count;
    ULONG MinSize;
    ULONG MaxSize;
};
// The list as it stands (read under the device mutex or from a mapping).
BUFFER_SIZE_LIST GetBufferSizeList();
// Rewrites the list for the present cards (the adapter calls do).
void BuildBufferSizeList();

// ---------------------------------------------------------------- block count and DMA
// Clamps the block count, grows the buffers when needed and, when the count
// changed, writes the addresses, the block count, the region size and the
// counter's buffer length and gives every pair its new buffer.
void SetBlockCount(CARD_CONTEXT* context, const TPciCfg* pciCfg);
// Request 13: under the device mutex; 0 while a client has the blocks mapped.
int ChangeBlockCount(CARD_CONTEXT* context, const TPciCfg* pciCfg);
// Reference-counted start and stop of the DMA engine: TRUE when the start
// interrupt was seen / when it was the last stop.
BOOLEAN StartDma(CARD_CONTEXT* context);
BOOLEAN StopDma(CARD_CONTEXT* context);
// The frames the pair counter advanced since the previous DPC (the hardware
// position read once per DPC pass and cached).
ULONG CounterFramesAdvanced(CARD_CONTEXT* context);
// The DPC's block transfer for Windows audio streams (every active block).
void BlockTransfer(CARD_CONTEXT* context);
// IOCTL_COREIF_RESTORE_HW: the hardware state written again; 1.
LONG RestoreHardware(CARD_CONTEXT* context);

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
