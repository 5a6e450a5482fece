// The periodic rate measurement: the sources visited round robin, their
// readings rounded, debounced into a lock state and adopted, and the card's
// periodic job that runs it beside the hardware's periodic work.
#include "clock/clock_internal.h"
#include "core/registers.h"
#include "hardware/hardware.h"
#include "kservice/sync.h"
#include "tavrinzx8/card_registers.h"
#include "worker/worker.h"

using namespace zx8reg;

namespace {

constexpr ULONGLONG kMeasureDeadlineNs = 3'000'000;
constexpr ULONG kLockReadings = 10;
constexpr ULONG kAdoptCountdown = 4;

void StartMeasure(CLOCK_SOURCE* s) {
    CARD_CONTEXT* c = s->Card;
    WriteRegister(c, kMeasureSelect[s->MeasureStyle & 1], s->MeasureCode);
    c->MeasureDeadlineNs = NowNs() + kMeasureDeadlineNs;
}

// 1 done (rate set; 0 when the deadline passed), 0 not yet.
LONG ReadMeasure(CLOCK_SOURCE* s, PULONG rate) {
    CARD_CONTEXT* c = s->Card;
    const ULONG v = ReadRegister(c, kMeasure[s->MeasureStyle & 1]);
    if (!(v & kMeasureDone)) {
        if (NowNs() < c->MeasureDeadlineNs) return 0;
        *rate = 0;
        return 1;
    }
    const ULONG raw = v & kMeasureValue;
    ULONG r;
    if (s->MeasureStyle == MEASURE_STYLE_A)
        r = static_cast<ULONG>(static_cast<ULONGLONG>(raw) * 500 / 256);
    else
        r = raw == kMeasureValue ? 4900 : static_cast<ULONG>(1'280'000'000ull / (raw + 1));
    if (s->Index == CLOCK_WORD) {
        static constexpr ULONG kFactor[8] = {0, 4, 2, 1, 1, 2, 4, 8};
        r = s->WcMode < 8 ? r * kFactor[s->WcMode] : 0;
    }
    *rate = r;
    return 1;
}

}  // namespace

void UpdateMeasuredRate(CLOCK_SOURCE* s, ULONG measured) {
    const ULONG rounded = RoundMeasuredRate(measured);
    const ULONG raw = rounded >= s->RateMin && rounded <= s->RateMax && rounded ? 2 : 1;
    if (raw != s->PrevRawLock) {
        s->PrevRawLock = raw;
        s->LockDebounce = 1;
    } else if (s->LockDebounce < kLockReadings) {
        ++s->LockDebounce;
    }
    if (s->LockDebounce == kLockReadings && raw != s->LockState) {
        s->LockState = raw;
        if (raw == 1) {
            s->MeasuredRate = 0;
            s->LastRounded = 0;
            s->Countdown = 0;
        }
        ClockLockChanged(s);
    }
    if (s->LockState != 2) {
        s->MeasuredRate = 0;
        s->LastRounded = 0;
        s->Countdown = 0;
        return;
    }
    if (rounded != s->LastRounded) {
        s->LastRounded = rounded;
        s->Countdown = kAdoptCountdown;
        return;
    }
    if (s->Countdown == 0) return;
    if (s->Countdown-- != 2) return;
    s->Countdown = 0;
    if (rounded != s->MeasuredRate) {
        s->MeasuredRate = rounded;
        ClockRateChanged(s);
    }
}

void ClockMeasureJob(CARD_CONTEXT* c) {
    if (!c->NumClockSources) return;
    if (c->MeasureSource >= c->NumClockSources) c->MeasureSource = 0;
    CLOCK_SOURCE* s = c->ClockSources[c->MeasureSource];
    if (!c->MeasureRunning) {
        StartMeasure(s);
        c->MeasureRunning = TRUE;
        return;
    }
    ULONG rate = 0;
    if (!ReadMeasure(s, &rate)) return;
    c->MeasureRunning = FALSE;
    c->MeasureSource = (c->MeasureSource + 1) % c->NumClockSources;
    UpdateMeasuredRate(s, rate);
}

void CardPeriodicJob(WORKER_JOB* job) {
    CARD_CONTEXT* c = job->Context;
    ClockLock clock(c);
    PKMUTEX m = c->HwMutex;
    if (m) WaitMutex(m);
    const ULONG run = ++c->PeriodicRuns;
    ClockMeasureJob(c);
    if (run % 2 == 0) DebounceSyncInput(c);
    if (run % 40 == 0 && c->Blocks[BLOCK_AES] && c->Blocks[BLOCK_AES]->NumAesPorts) PollAesReceivers(c);
    if (m) KeReleaseMutex(m, FALSE);
}
