// The pairs' volumes, mutes, gains and routing before the card's DSP
// mixer: stored per pair, mirrored into the card's DSP table and kept
// under the card key.
//
//   SetOutputVolume(out0, 0, 0x4000);              // entry 0 bits 0-15, one notification
//   PAIR_ROUTE r[2] = {{RM_REC_DMA_NOW, 3}, {RM_PLAY_DMA, 0}};
//   LONG res = SetRoute(out0, r);                   // 1, -10 or a clock claim's result
//   LoadMixerValues(block);  SaveMixerValues(block);
//
// Everything here runs under the device mutex.
#pragma once

#include <wdm.h>

struct CARD_CONTEXT;
struct CHANNEL_PAIR;
struct FUNCTION_BLOCK;
struct PAIR_ROUTE;

// TRouteMode.
enum : LONG {
    RM_UNKNOWN = 0,      // not allowed
    RM_PLAY_DMA = 1,     // the channel plays its own DMA data
    RM_REC_DMA_NOW = 2,  // input channel Input is routed here at once
    RM_REC_DMA_ON_REC = 3,  // routed while the input pair records
};

constexpr USHORT kUnityVolume = 0x8000;

// The DSP table words. WriteDspVolume: 1, or 0 for a value above 0x8000 or
// no table; a disabled block and a channel beyond the table's output half
// change nothing (1). WriteDspRoute: 1, or 0 for an input below -1 or
// beyond the card's input channels (or no table); -1 clears the route.
LONG WriteDspVolume(CARD_CONTEXT* context, BOOLEAN disabled, ULONG channel, ULONG value);
LONG WriteDspRoute(CARD_CONTEXT* context, ULONG outputChannel, LONG input);
// The input channel count of the card (the DSP routes' sources).
ULONG CardInputChannels(const CARD_CONTEXT* context);

// Request 81: clamped to 0x8000; a change is stored, written unless the
// channel is muted, and announced (NTFY_OUTPUT_VOLUME).
void SetOutputVolume(CHANNEL_PAIR* pair, ULONG channel, ULONG volume);
// Both channels: a value with bit 15 set becomes 0x8000.
void SetOutputVolumes(CHANNEL_PAIR* pair, const USHORT volumes[2]);
void SetOutputMutes(CHANNEL_PAIR* pair, const USHORT mutes[2]);
void SetInputGains(CHANNEL_PAIR* pair, const USHORT gains[2]);

// Routes an output pair: 1, -10 (a missing or input pair, mode 0 or above
// 3, an input out of range or with no pair) or a route-clock claim's
// result. Both halves or neither: on failure the old route is back.
LONG SetRoute(CHANNEL_PAIR* pair, const PAIR_ROUTE route[2]);

// An input pair's recording routes (its route slots) on and off in the
// DSP table: on when it starts recording, off when it pauses.
void ActivateInputRoutes(CHANNEL_PAIR* input, BOOLEAN on);

// The block's start routine of the analogue and AES blocks: the pairs'
// values from the card key applied; the block's values are then loaded.
LONG LoadMixerValues(FUNCTION_BLOCK* block);
// Writes the mixer values of an I/O block's pairs under the card key.
void SaveMixerValues(FUNCTION_BLOCK* block);

// An ASIO client opens an output pair: the first use saves the route,
// volumes and mutes; the pair then plays its own data at unity, unmuted.
void AsioResetOutputs(CHANNEL_PAIR* pair);
