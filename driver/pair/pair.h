// The channel pairs' state machine and the card's pair counter: open and
// close by one owner, the counter's users, start, pause and stop, the
// events the counter sends its pairs, and the format limits.
//
//   ULONG rate = 0; LONG result = 0;
//   PAIR_FORMAT f{kFormatTagPcm, 2, 16, 2, 48000, FALSE};
//   if (OpenPair(pair, &f, &rate, &result)) {   // result 1, -50, -49, -51, -62
//       AcquireCounter(pair);                   // enabled: Running, slot bits on
//       StartPair(pair);                        // the DMA engine runs
//       StopPair(pair);                         // paused (a repeated stop changes nothing)
//       ClosePair(pair);                        // stopped, released, the clock released
//   }
//
// Every operation runs under the device mutex. Changes that the card's DPC
// must not see half done (enable words, positions, pause) run at
// DISPATCH_LEVEL under the card's interlock word; every wait (the DPC, the
// external clock, the 2 ms before the enable words are cleared, the DMA
// engine) runs outside it.
#pragma once

#include <wdm.h>
#include "dma/dma.h"

struct CARD_CONTEXT;
struct CHANNEL_PAIR;

// The events the counter and the pair operations send a pair. Other
// numbers change nothing.
enum : ULONG {
    PAIR_EVENT_COUNTER_ACQUIRED = 32,
    PAIR_EVENT_COUNTER_ACQUIRED_2 = 33,
    PAIR_EVENT_COUNTER_STARTS = 34,
    PAIR_EVENT_COUNTER_STOPS = 37,
    PAIR_EVENT_COUNTER_RELEASED = 38,
    PAIR_EVENT_COUNTER_RELEASED_2 = 39,
    PAIR_EVENT_ENABLE = 48,
    PAIR_EVENT_START = 49,
    PAIR_EVENT_PAUSE = 51,
    PAIR_EVENT_DISABLE = 53,
};

constexpr ULONG kFormatTagPcm = 1;
constexpr ULONG kFormatTagPassThrough = 0x92;

// A stream's format as the pair code sees it.
struct PAIR_FORMAT {
    ULONG Tag;             // 1 PCM, 0x92
    ULONG Channels;
    ULONG BitsPerSample;   // valid bits
    ULONG BytesPerSample;  // container bytes per host sample
    ULONG Rate;            // 0: no rate of its own
    BOOLEAN Unconverted;   // passes the card without a converter
};

// The frames an input pair's read pointer lies after the buffer start
// once it is stopped.
constexpr ULONG kInputStopLead = 18;

// 1 when opened, 0 when not; *result is 1, -50 (already open; *rate the
// rate of the clock in use), -49 (no converter), -51 (rate conflict; *rate
// the rate in force) or -62 (the clock source cannot be taken).
BOOLEAN OpenPair(CHANNEL_PAIR* pair, const PAIR_FORMAT* format, PULONG rate, PLONG result);
// Stops (an input pair) or stops and resets (an output pair), clears the
// open state, lowers the card's in-use count and releases the clock. 1;
// nothing happens for a pair that is not open.
LONG ClosePair(CHANNEL_PAIR* pair);

// A pair joins the counter (the first user announces it to every pair),
// and is enabled; the release disables it (the last user clears the
// card's running bit). Repeated calls change nothing.
void AcquireCounter(CHANNEL_PAIR* pair);
void ReleaseCounter(CHANNEL_PAIR* pair);

// Start: in the autonomous mode or on a running counter the pair leaves
// pause; a stopped counter is started (its pairs told, the DMA engine
// started). Stop: the counter stops on the last stop (autonomous) or on
// any stop (synchronous modes, which pause every pair); the pair is
// paused. A pair is stopped only once per start.
void StartPair(CHANNEL_PAIR* pair);
void StopPair(CHANNEL_PAIR* pair);
// A started pair is stopped; any other open pair is marked paused, ready
// for its start.
void PausePair(CHANNEL_PAIR* pair);

// The stop of an input pair (read pointer 18 frames into the buffer,
// paused and armed) and of an output pair (pointers at the start, the
// whole buffer to fill, flags cleared, armed). Each stops and releases
// only what the pair holds.
void StopInputPair(CHANNEL_PAIR* pair);
void StopOutputPair(CHANNEL_PAIR* pair);

// A suspend halted the DMA engine, which restarts at the buffer's start:
// every running Windows-audio input pair's card buffer turns so that the
// halt position becomes the start, its read pointer with it. The frames
// it had not read yet lie just before the start: its reading goes on
// through them into what the engine records after the restart (the time
// the engine stood is simply absent from the stream). Call it once no DPC
// of the card transfers any more; takes the interlock word.
void KeepInputReads(CARD_CONTEXT* context);

// The event handler. Call it under the card's interlock word for the
// events that touch the DMA enable words or the positions (48, 49, 51,
// 53).
void PairEvent(CHANNEL_PAIR* pair, ULONG event, ULONG value);

// The interlock word of the card (AcquirePairInterlock,
// ReleasePairInterlock) is declared in dma/dma.h: the block transfer
// holds it too.

// The format limits of a pair (a pair of the multichannel group uses the
// multichannel block's ranges).
void GetPairRateRange(CHANNEL_PAIR* pair, PULONG minimum, PULONG maximum);
BOOLEAN IsRateAllowed(CHANNEL_PAIR* pair, ULONG rate);
BOOLEAN IsFormatAllowed(CHANNEL_PAIR* pair, const PAIR_FORMAT* format);

// Request 12's owner state: 0 not open, 1 Windows audio, 2 ASIO, 3 ASIO
// monitoring, 4 open otherwise.
ULONG PairOwnerState(const CHANNEL_PAIR* pair);
