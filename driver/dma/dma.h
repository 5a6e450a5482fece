// The card's DMA engine and hardware start: the bus-master adapter, the
// buffer layout in slices and blocks, the hardware start, the interrupt
// test, the hardware's restore and stop.
//
//   GetDmaAdapter(ctx);                 // while the context is built
//   SetUpDmaBuffers(ctx, &pciCfg);      // buffers laid out, pairs given theirs
//   LONG r = StartCard(ctx);            // a start-up code (1 started)
//   StopCardHardware(ctx);  FreeDmaBuffers(ctx);  ReleaseDmaAdapter(ctx);
#pragma once

#include <wdm.h>
#include "tavrinzx8/card_config.h"

struct CARD_CONTEXT;
struct CHANNEL_PAIR;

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
// The layout as the card needs it: the buffer address (register 1), or the
// channels per slice (register 44) and the slice table's 64-bit bus
// addresses; the block count and the region size.
void WriteDmaLayout(CARD_CONTEXT* context);
// StartCard's DMA part: the limits and buffers, the window-1 bits of
// two-window cards, the interrupt enable mask, the block count and its
// registers, the loopback bit. 1, or 0 when the buffers cannot be had or
// the card's error nibble is set (unless "IgnoreHwErrors").
int SetUpDma(CARD_CONTEXT* context, const TPciCfg* pciCfg);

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
// Request 13: under the device mutex; 0 while a client has the blocks
// mapped (DmaBlocksMapped). A running DMA is stopped, the running bit and
// the started mark cleared, the DPC waited for, the count set and the DMA
// started again as often as it was.
int ChangeBlockCount(CARD_CONTEXT* context, const TPciCfg* pciCfg);
// Reference-counted start and stop of the DMA engine: TRUE when the start
// interrupt was seen / when it was the last stop. The first start waits
// for the engine's ready bit (two tries), sets the running bit and waits
// for the start interrupt; the last stop clears the in-use bit and the
// ISR's enabled mark (the running bit is the caller's). During a power
// transition nothing is counted.
BOOLEAN StartDma(CARD_CONTEXT* context);
BOOLEAN StopDma(CARD_CONTEXT* context);
// Once the block interrupts queue no DPC (the enable cleared): an ISR in
// flight ends, the DPCs queued before run, and one that runs finishes.
void WaitForDpc(CARD_CONTEXT* context);
// The frames the pair counter advanced since the previous DPC (the hardware
// position read once per DPC pass and cached).
ULONG CounterFramesAdvanced(CARD_CONTEXT* context);
// The DPC's block transfer for Windows audio streams (every active block):
// output pairs that are open, armed and not ASIO's get the frames the
// counter advanced from their host ring (a whole buffer from the hardware
// position after a refill), paused or stopped ones in "_Autonom" mode
// silence; running input pairs copy what is pending into their host ring.
void BlockTransfer(CARD_CONTEXT* context);
// The card's interlock word (pair/ and the block transfer): raises to
// DISPATCH_LEVEL and spins until it is free. The block transfer holds it
// for each pair it moves.
KIRQL AcquirePairInterlock(CARD_CONTEXT* context);
void ReleasePairInterlock(CARD_CONTEXT* context, KIRQL old);
// The outputs go silent with frames queued: every Windows-audio output
// pair keeps the frames the card had not played. Its transfers wait until
// RestoreKeptQueue. Takes the interlock word. silence (the counter's stop:
// the enable words cleared) runs under the same hold, between two reads of
// the hardware position: the card played up to the first. A block it
// finished between them played before the clear or after it, which no read
// tells: its frames count as played (never twice) and, where they held a
// pair's queued frames, as that pair's underrun. Without silence (a suspend,
// the engine halted) the position stands.
void KeepOutputQueues(CARD_CONTEXT* context, void (*silence)(CARD_CONTEXT*));
// The counter stops: until the enable words are cleared the card plays on,
// past the outputs' queues into what they played a buffer before; that
// part of each Windows-audio output's buffer becomes silence. Under the
// interlock word.
void SilenceBeyondQueues(CARD_CONTEXT* context);
// A pair's kept frames move to a lead of silence after the hardware
// position (within the buffer), the rest of its card buffer is silenced
// and its next transfer continues after them: a resume plays on sample
// for sample. Call it under the interlock word, before the pair's slots
// are enabled again.
void RestoreKeptQueue(CHANNEL_PAIR* pair, ULONG position);
// A block-count change's refill while the DMA is stopped: every running
// output pair's host ring goes back by the host frames it had queued and
// the card had not played (its queue under the old buffer length, the
// DMA stopped at position) and its new buffer is filled from its start,
// where the DMA starts again.
void PrefillOutputs(CARD_CONTEXT* context, ULONG oldLength, ULONG position);
// A block-count change with the DMA stopped: the frames output pairs kept
// at the counter's stop or a suspend go with the old buffer, so their host
// rings go back by them and the pairs refill from there when they run.
void ReturnKeptQueues(CARD_CONTEXT* context);
// The block kinds' silence fill: zeros over both regions from the card
// pointer for frames, which moves on (wrapping).
void SilenceFillPair(CHANNEL_PAIR* pair, ULONG frames);
// IOCTL_COREIF_RESTORE_HW: the hardware state written again; 1.
LONG RestoreHardware(CARD_CONTEXT* context);

// ---------------------------------------------------------------- start and stop
// The hardware start: DMA set-up, the I/O blocks active, the start's
// clock, the converters and MIDI bit, the clock settings, every block's
// start routine. 1 started (also when it was), -38 invalid FPGA, -35 DMA
// set-up failed, -8 no context.
LONG StartCard(CARD_CONTEXT* context);
// The start's interrupt test on the internal clock: 1 when at least two
// DPCs ran in 500 ms of DMA, -26 when fewer, -37 when the DMA did not
// start; 1 during a power-up.
LONG TestInterrupt(CARD_CONTEXT* context);
// StopCard's first steps: enable words cleared, the DMA stopped (every
// start of it: the card goes) and its running bit cleared, the DSP memory
// zeroed while its image is valid.
void StopCardHardware(CARD_CONTEXT* context);
// Power: the engine halted with its start count kept, and after power-up
// the hardware restored, the enable words written again and a DMA that
// had been started really running again.
void SuspendCardHardware(CARD_CONTEXT* context);
void RestoreAndRestart(CARD_CONTEXT* context);
