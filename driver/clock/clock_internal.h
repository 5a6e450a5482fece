// What the clock files share: the node's switch, rate propagation and lock
// handling, the rate limits and the word-clock codes.
#pragma once

#include "clock/clock.h"
#include "core/card_context.h"
#include "kservice/sync.h"

// The card's clock mutex (recursive for its owner). Taken before the
// hardware mutex wherever both are held: the node's state changes under it
// from the settings, the claims, the TDM outputs and the measurement.
struct ClockLock {
    explicit ClockLock(CARD_CONTEXT* c) : m(c ? c->ClockMutex : nullptr) {
        if (m) WaitMutex(m);
    }
    ~ClockLock() {
        if (m) KeReleaseMutex(m, FALSE);
    }
    ClockLock(const ClockLock&) = delete;
    ClockLock& operator=(const ClockLock&) = delete;
    PKMUTEX m;
};

// Switches the node to a source (bySettings: it becomes the preferred one).
void SwitchClockSource(CLOCK_NODE* node, CLOCK_SOURCE* source, BOOLEAN bySettings);
// A source's effective rate may have changed: the node it drives takes the
// rate on (automatic mode, range code, converter speed, NTFY_SAMPLE_RATE,
// the DSP image on the first set-up) when it differs from the rate in force.
void ClockRateChanged(CLOCK_SOURCE* source);
// A source's lock state changed (lock register, fallback, re-selection).
void ClockLockChanged(CLOCK_SOURCE* source);
// Recomputes every source's Min, Max and Default from the settings in force.
void ComputeRateLimits(CARD_CONTEXT* context);
// The word-clock source's select bits, measure code and style by its mode.
void SetWordClockCodes(CLOCK_SOURCE* source);
// Writes the range code for the rate under the mode bits in force.
void WriteRateRange(CARD_CONTEXT* context, ULONG rate);
// Resets a source's lock debounce and measurement rounding.
void ResetLockDebounce(CLOCK_SOURCE* source);
// The register whose bit 4 is the sync output.
ULONG SyncOutputRegister(const CARD_CONTEXT* context);
