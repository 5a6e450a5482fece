// The card's clock sources, clock node, clock modes and rates, the clock
// claims of channel pairs and routes, the periodic rate measurement, the
// clock-state reply, and the TDM outputs.
//
//   StartCardClock(ctx);                         // mode bits 3, internal 44100 selected
//   ApplyClockSettings(ctx, ctx->Settings);      // from the settings
//   ULONG rate = 48000;
//   LONG r = ClaimClock(ctx->ClockNode, pair, &rate);  // 1, -51 (rate = in force), -62
//   ReleaseClock(ctx->ClockNode, pair);
#pragma once

#include <wdm.h>
#include "tavrinzx8/card_config.h"
#include "tavrinzx8/coreif.h"

struct CARD_CONTEXT;
struct WORKER_JOB;
struct CHANNEL_PAIR;
struct CLOCK_NODE;
struct CLOCK_SOURCE;

// ---------------------------------------------------------------- the rules (pure)
// Mode bits of the control register for a fixed mode (1, 2, 3, 6), and the
// mode they report.
ULONG ModeBitsOf(TClockMode mode);
TClockMode ModeFromBits(ULONG bits);
// The mode an automatic setting (4, 5, 7) gives for a rate; _cmNA for a
// rate below 2400 or a setting that is not automatic.
TClockMode AutoClockMode(TClockMode setting, ULONG rate);
// The range register's code for a rate under the mode bits (one or two
// register windows); FALSE when the rate is not allowed.
BOOLEAN RateRangeCode(ULONG modeBits, ULONG rate, ULONG windows, PULONG code);
// Rate limits of a clock-mode setting for a kind of source; FALSE for a
// mode without limits (the AES receivers in the 384 kHz modes keep theirs).
enum CLOCK_LIMIT_KIND : ULONG { LIMITS_INTERNAL = 0, LIMITS_EXTERNAL = 1, LIMITS_AES = 2 };
BOOLEAN ClockRateLimits(TClockMode setting, CLOCK_LIMIT_KIND kind, PULONG min, PULONG max);
// The internal source's limits narrowed by the restricted rates.
void NarrowRateLimits(ULONG restrictedMin, ULONG restrictedMax, PULONG min, PULONG max);
// The rate register's word: rate x 2^32 / 5,000,000, rounded.
ULONG InternalRateWord(ULONG rate);
// A measurement rounded to its step (25, 50, 100 or 1000 Hz).
ULONG RoundMeasuredRate(ULONG measured);

// ---------------------------------------------------------------- rates and modes
// The set rate of a source that is not external while nothing was
// measured; else the measured rate of a source that follows its input, the
// requested rate of the others.
ULONG EffectiveRate(const CLOCK_SOURCE* source);
// Selector register = (shadow & ~mask) | the source's select bits, then the
// base-rate bits.
void SelectClockSource(CLOCK_NODE* node, CLOCK_SOURCE* source);
// The same under the card's clock lock, for a caller outside the clock's
// own work (the periodic debounce writes the same registers' shadows).
void SelectClockSourceLocked(CLOCK_NODE* node, CLOCK_SOURCE* source);
// Sets the mode bits for a mode (automatic modes resolved by the rate);
// TRUE when they changed (the converters' speed follows, NTFY_CLOCK_MODE
// is sent).
BOOLEAN SetClockMode(CARD_CONTEXT* context, TClockMode mode, ULONG rate);
// Sets a source's requested rate; the internal source programs it.
LONG SetSourceRate(CLOCK_SOURCE* source, ULONG rate);

// The start's clock step: the mode bits 3, the internal source set to 44100
// Hz and selected, the range code for 44100 (the start applies the clock
// settings after the hardware start). Converters are set to a rate's speed
// only once they are ready.
void StartCardClock(CARD_CONTEXT* context);
// The converters' speed for the mode bits and the rate in force, once the
// converters' initialisation (the start's, the restore's) has reset what
// a rate or mode set before: nothing before a rate is in force.
void SetConverterSpeedInForce(CARD_CONTEXT* context);
// The restore's clock step: rate limits, word-clock register and the
// sync-bus master bit again, the pair counter's synchronous-start bit, the
// current source re-selected with its range code, every source's rate set
// again, lock and measurement state reset.
void RestoreClockHardware(CARD_CONTEXT* context);

// ---------------------------------------------------------------- claims
// A channel pair's claim of the node for its rate: 1, -51 (rate conflict:
// *rate receives the rate in force) or -62 (the source cannot be taken).
LONG ClaimClock(CLOCK_NODE* node, CHANNEL_PAIR* pair, PULONG rate);
void ReleaseClock(CLOCK_NODE* node, CHANNEL_PAIR* pair);
// A route's or TDM output's claim: 1 or -62.
LONG ClaimRouteClock(CHANNEL_PAIR* pair);
void ReleaseRouteClock(CHANNEL_PAIR* pair);

// ---------------------------------------------------------------- settings, states, measurement
// Applies the clock settings of a block (under the card's clock mutex).
void ApplyClockSettings(CARD_CONTEXT* context, const TCardConfig* block);
// The pair counter's StartStopMode, and its synchronous-start flag (set
// only for _SyncBus) written into the card's run register (bit 2) through
// the register's shadow. Nothing without a counter.
void SetCounterMode(CARD_CONTEXT* context, TStartStopMode mode);
// The periodic measurement job (the card's worker, every fifth timer tick,
// under the hardware mutex).
void ClockMeasureJob(CARD_CONTEXT* context);
// Rounds, debounces and adopts one measurement of a source.
void UpdateMeasuredRate(CLOCK_SOURCE* source, ULONG measured);
// The card's periodic job (queued every fifth timer tick): the measurement,
// every second run the sync-input debounce, every 40th the AES receivers.
void CardPeriodicJob(WORKER_JOB* job);
// Request 8.
void GetClockStates(CARD_CONTEXT* context, TClkSrcStates* reply);

// ---------------------------------------------------------------- TDM outputs
// Request 69: 1 or a claim's result code (-50, -49, -7, -62, -10).
LONG SetTdmOutput(CARD_CONTEXT* context, ULONG channel, BOOLEAN on);
// Request 68: bit (channel & 31) of the mask.
ULONG GetTdmOutput(CARD_CONTEXT* context, ULONG channel);
// The card's stop: every TDM output channel 0..7 switched off.
void StopTdmOutputs(CARD_CONTEXT* context);
