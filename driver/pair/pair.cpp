// The channel pairs' state machine and the card's pair counter.
#include "pair/pair.h"

#include "clock/clock.h"
#include "core/card_context.h"
#include "core/registers.h"
#include "dma/block_multichannel.h"
#include "dma/dma.h"
#include "dma/sample_convert.h"
#include "kservice/sync.h"
#include "mixer/mixer.h"
#include "tavrinzx8/card_registers.h"

namespace {

constexpr LONG kResultInUse = -50;
constexpr LONG kResultNoFormat = -49;
constexpr ULONG kExternalSettleMs = 400;
constexpr ULONG kEnableClearDelayMs = 2;

CARD_CONTEXT* CardOf(const CHANNEL_PAIR* pair) { return pair->Block ? pair->Block->Card : nullptr; }

ULONG Length(const CHANNEL_PAIR* pair) { return pair->Counter ? pair->Counter->BufferLength : 0; }

bool Synchronous(const PAIR_COUNTER* counter) { return counter->StartStopMode != _Autonom; }

// The hardware position the counter last saw, within the buffer.
ULONG CounterPosition(const PAIR_COUNTER* counter) {
    return counter->BufferLength ? counter->CachedPosition % counter->BufferLength : 0;
}

void Broadcast(PAIR_COUNTER* counter, ULONG event) {
    for (ULONG i = 0; i < counter->NumPairs; ++i) PairEvent(counter->Pairs[i], event, 0);
}

void EventLocked(CHANNEL_PAIR* pair, ULONG event) {
    CARD_CONTEXT* c = CardOf(pair);
    const KIRQL old = AcquirePairInterlock(c);
    PairEvent(pair, event, 0);
    ReleasePairInterlock(c, old);
}

// The output's queue is gone: nothing of it is kept or played on.
void ForgetQueue(CHANNEL_PAIR* pair) {
    pair->QueuedFrames = pair->QueueLead = 0;
    pair->QueueKept = FALSE;
    pair->QueuedAtNs = 0;
}

void FillWhole(CHANNEL_PAIR* pair) {
    if (!pair->Open || !pair->Fill) return;
    pair->Fill(pair, Length(pair));
    ForgetQueue(pair);
}

// Event 49 of an input pair: reading starts half a buffer behind the
// hardware position.
void AlignInputRead(CHANNEL_PAIR* pair) {
    const ULONG length = Length(pair);
    if (!length || !pair->BufferStart) return;
    const ULONG at = (CounterPosition(pair->Counter) + length / 2) % length;
    pair->BufferCurrent = pair->BufferStart + at;
    pair->FramesPending = -static_cast<LONG>(length / 2);
    pair->FramesToWrap = length - at;
}

// Event 51 of an input pair: what the hardware wrote since the read
// pointer.
void PendingAtPause(CHANNEL_PAIR* pair) {
    const ULONG length = Length(pair);
    if (!length || !pair->BufferStart) return;
    const ULONG read = static_cast<ULONG>(pair->BufferCurrent - pair->BufferStart);
    pair->FramesPending = static_cast<LONG>((CounterPosition(pair->Counter) + length - read % length) % length);
}

void WriteSlotBits(CHANNEL_PAIR* pair, bool on) {
    CARD_CONTEXT* c = CardOf(pair);
    if (!c || !c->Regs[pair->EnableWord].Address) return;
    WriteRegisterBits(c, pair->EnableWord, pair->SlotMask, on ? pair->SlotMask : 0);
}

// Started by its owner (with its stream's first pair, which starts and
// stops for a further pair of a multichannel stream): a pair its owner
// paused stays paused when another owner starts the counter.
bool RunsOnCounter(const CHANNEL_PAIR* pair) { return MultichannelFirstPair(pair)->Started; }

// Where the engine stands, or starts again when it does not run.
ULONG EnginePosition(CARD_CONTEXT* c) {
    if (!c->Regs[zx8reg::kRun].Address || !(RegisterShadow(c, zx8reg::kRun) & zx8reg::kRunRunning)) return 0;
    return ReadRegister(c, REG_HW_POSITION);
}

// The counter's stop cleared every output's enable word: each output that
// runs on the counter gets its slots back before the DMA runs again, a
// Windows-audio one after its kept frames moved ahead of the hardware (its
// next transfer refills after them), as a resume of its own stream does.
// Under the interlock word.
void ReenableOutputs(PAIR_COUNTER* counter) {
    CARD_CONTEXT* c = counter->Card;
    const ULONG position = EnginePosition(c);
    for (ULONG i = 0; i < counter->NumPairs; ++i) {
        CHANNEL_PAIR* p = counter->Pairs[i];
        if (p->Direction != PAIR_OUTPUT || !p->CounterHeld || !p->Running || !RunsOnCounter(p)) continue;
        if (p->Open && p->Armed && !p->AsioOwned && p->BufferStart) {
            if (p->QueueKept) RestoreKeptQueue(p, position);
            p->Refill = TRUE;
            p->FramesToFill = 0;
        }
        WriteSlotBits(p, true);
    }
}

// Under the interlock word.
void ClearOutputEnableWords(CARD_CONTEXT* c) {
    const ULONG words = (c->DmaChannels / 2 + 31) / 32;
    for (ULONG i = 0; i < words; ++i)
        if (c->Regs[c->EnableWordOutBase + i].Address) WriteRegister(c, c->EnableWordOutBase + i, 0);
}

// The current source is external: up to 400 ms for its measured rate to
// settle on the rate asked of it. An external source has no set rate of
// its own; nothing asked, or no measurement (the sync bus), nothing to
// wait for.
void WaitForExternalRate(CLOCK_NODE* node) {
    CLOCK_SOURCE* s = node ? node->Current : nullptr;
    if (!s || !s->External || !s->RequestedRate || !s->MeasuredRate) return;
    for (ULONG ms = 0; ms < kExternalSettleMs; ++ms) {
        if (s->MeasuredRate / 100 == s->RequestedRate / 100) return;
        DelayMs(1);
    }
}

void StartCounter(PAIR_COUNTER* counter) {
    CARD_CONTEXT* c = counter->Card;
    while (LoadWordAcquire(&c->DpcNesting) != 0) DelayMs(1);
    WaitForExternalRate(counter->Node);
    // Under the interlock word: the DPC must not see a half-told counter.
    const KIRQL old = AcquirePairInterlock(c);
    ReenableOutputs(counter);
    Broadcast(counter, PAIR_EVENT_COUNTER_STARTS);
    ReleasePairInterlock(c, old);
    // Reference counted: the counter's stop releases this start whatever
    // the start interrupt did.
    StartDma(c);
    counter->Running = TRUE;
}

// The counter's stop: under one hold of the interlock word the pairs are
// paused (the synchronous modes pause all, with the positions as they
// stand) and the positions reset, so no DPC sees a running pair on a
// stopped counter; the waits follow outside it.
void StopCounter(PAIR_COUNTER* counter, CHANNEL_PAIR* stopping) {
    CARD_CONTEXT* c = counter->Card;
    const KIRQL old = AcquirePairInterlock(c);
    if (Synchronous(counter))
        Broadcast(counter, PAIR_EVENT_COUNTER_STOPS);
    else
        PairEvent(stopping, PAIR_EVENT_PAUSE, 0);
    counter->Running = FALSE;
    counter->CachedPosition = 0;
    counter->CachedFrames = 0;
    counter->CacheValid = FALSE;
    SilenceBeyondQueues(c);  // the card plays on until the enable words clear
    ReleasePairInterlock(c, old);
    DelayMs(kEnableClearDelayMs);
    // What the outputs had queued and not played when their enable words
    // cleared plays on at the next start, so a resume loses nothing: the
    // position is taken with the clear, so that no block the card plays
    // silent meanwhile counts as played.
    KeepOutputQueues(c, ClearOutputEnableWords);
    StopDma(c);
}

}  // namespace

// ---------------------------------------------------------------- events
void PairEvent(CHANNEL_PAIR* pair, ULONG event, ULONG) {
    CARD_CONTEXT* c = CardOf(pair);
    PAIR_COUNTER* counter = pair->Counter;
    if (!c || !counter) return;
    const bool output = pair->Direction == PAIR_OUTPUT;
    const bool asio = pair->AsioOwned != 0;
    switch (event) {
        case PAIR_EVENT_COUNTER_ACQUIRED:
            if (output && !asio) FillWhole(pair);
            break;
        case PAIR_EVENT_COUNTER_STARTS:
            if (Synchronous(counter)) {
                if (RunsOnCounter(pair)) PairEvent(pair, PAIR_EVENT_START, 0);
            } else if (output && !asio && pair->Running && pair->Paused) {
                FillWhole(pair);
                pair->Refill = TRUE;
            }
            break;
        case PAIR_EVENT_COUNTER_STOPS:
            if (Synchronous(counter)) PairEvent(pair, PAIR_EVENT_PAUSE, 0);
            break;
        case PAIR_EVENT_ENABLE:
            if (!asio && counter->Running) pair->Refill = TRUE;
            pair->Running = TRUE;
            pair->Armed = TRUE;
            WriteSlotBits(pair, true);
            break;
        case PAIR_EVENT_START:
            if (!pair->Running) break;
            if (!asio && counter->Running) pair->Refill = TRUE;
            pair->Paused = FALSE;
            if (!output) {
                if (!asio) AlignInputRead(pair);
                ActivateInputRoutes(pair, TRUE);
            }
            break;
        case PAIR_EVENT_PAUSE:
            if (!pair->Running || pair->Paused) break;
            pair->Paused = TRUE;
            if (!output) {
                if (!asio) PendingAtPause(pair);
                ActivateInputRoutes(pair, FALSE);
            }
            break;
        case PAIR_EVENT_DISABLE:
            pair->Running = FALSE;
            if (output) {
                SilenceFrames(CARD_RING{pair->BufferStart, Length(pair)}, 0, Length(pair));
                ForgetQueue(pair);
            } else
                WriteSlotBits(pair, false);
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------- counter
void AcquireCounter(CHANNEL_PAIR* pair) {
    PAIR_COUNTER* counter = pair->Counter;
    if (!counter || !CardOf(pair) || pair->CounterHeld) return;
    pair->CounterHeld = TRUE;
    if (++counter->Users == 1) {
        Broadcast(counter, PAIR_EVENT_COUNTER_ACQUIRED);
        Broadcast(counter, PAIR_EVENT_COUNTER_ACQUIRED_2);
    }
    EventLocked(pair, PAIR_EVENT_ENABLE);
}

void ReleaseCounter(CHANNEL_PAIR* pair) {
    PAIR_COUNTER* counter = pair->Counter;
    CARD_CONTEXT* c = CardOf(pair);
    if (!counter || !c || !pair->CounterHeld) return;
    pair->CounterHeld = FALSE;
    EventLocked(pair, PAIR_EVENT_DISABLE);
    if (counter->Users && --counter->Users == 0) {
        Broadcast(counter, PAIR_EVENT_COUNTER_RELEASED);
        Broadcast(counter, PAIR_EVENT_COUNTER_RELEASED_2);
        if (c->Regs[zx8reg::kRun].Address) WriteRegisterBits(c, zx8reg::kRun, zx8reg::kRunRunning, 0);
    }
}

// ---------------------------------------------------------------- start, stop, pause
void StartPair(CHANNEL_PAIR* pair) {
    PAIR_COUNTER* counter = pair->Counter;
    if (!counter || !CardOf(pair) || pair->Started) return;
    // Counted first: the counter's start resumes the pairs started on it.
    pair->Started = TRUE;
    ++counter->RunningCount;
    if (!Synchronous(counter) || counter->Running) EventLocked(pair, PAIR_EVENT_START);
    if (!counter->Running) StartCounter(counter);
}

void StopPair(CHANNEL_PAIR* pair) {
    PAIR_COUNTER* counter = pair->Counter;
    if (!counter || !CardOf(pair) || !pair->Started) return;
    pair->Started = FALSE;
    if (counter->RunningCount) --counter->RunningCount;
    if (counter->Running && (Synchronous(counter) || counter->RunningCount == 0))
        StopCounter(counter, pair);
    else
        EventLocked(pair, PAIR_EVENT_PAUSE);
}

void PausePair(CHANNEL_PAIR* pair) {
    if (!pair->Open) return;
    if (pair->Started)
        StopPair(pair);
    else
        pair->Paused = TRUE;
}

void StopInputPair(CHANNEL_PAIR* pair) {
    StopPair(pair);
    ReleaseCounter(pair);
    const ULONG length = Length(pair);
    if (pair->BufferStart && length > kInputStopLead) {
        pair->BufferCurrent = pair->BufferStart + kInputStopLead;
        pair->FramesPending = -static_cast<LONG>(kInputStopLead);
        pair->FramesToWrap = length - kInputStopLead;
    }
    pair->FrameCount = 0;
    pair->Paused = TRUE;
    pair->Armed = TRUE;
}

void StopOutputPair(CHANNEL_PAIR* pair) {
    StopPair(pair);
    ReleaseCounter(pair);
    const ULONG length = Length(pair);
    pair->BufferCurrent = pair->BufferStart;
    pair->FillPointer = pair->BufferStart;
    pair->FramesPending = static_cast<LONG>(length);
    pair->FramesToWrap = length;
    pair->FramesToFill = length;
    pair->FrameCount = 0;
    pair->Running = FALSE;
    pair->Paused = FALSE;
    pair->Refill = FALSE;
    pair->Armed = TRUE;
    ForgetQueue(pair);
}

// ---------------------------------------------------------------- open and close
BOOLEAN OpenPair(CHANNEL_PAIR* pair, const PAIR_FORMAT* format, PULONG rate, PLONG result) {
    CARD_CONTEXT* c = CardOf(pair);
    if (!c || !format) {
        *result = -8;
        return FALSE;
    }
    if (pair->Open) {
        *result = kResultInUse;
        *rate = c->ClockNode && c->ClockNode->Current ? EffectiveRate(c->ClockNode->Current) : 0;
        return FALSE;
    }
    const SAMPLE_CONVERTER* converter = SampleConverterFor(format->BytesPerSample);
    if (!converter && !(format->Unconverted && pair->Index != 0)) {
        *result = kResultNoFormat;
        return FALSE;
    }
    ULONG claimed = format->Rate;
    const LONG claim = ClaimClock(c->ClockNode, pair, &claimed);
    *rate = claimed;
    *result = claim;
    if (claim != 1) return FALSE;
    pair->Fill = pair->Block->Caps.SilenceFill;
    pair->Converter = converter;
    pair->Rate = claimed;
    pair->Channels = format->Channels;
    pair->BytesPerSample = format->BytesPerSample;
    pair->HostBytesPerFrame = format->Channels * format->BytesPerSample;
    pair->Open = TRUE;
    pair->Armed = TRUE;
    InterlockedIncrement(&c->InUseCount);  // the MIDI streams count without the device mutex
    return TRUE;
}

LONG ClosePair(CHANNEL_PAIR* pair) {
    CARD_CONTEXT* c = CardOf(pair);
    if (!c || !pair->Open) return 1;
    if (pair->Direction == PAIR_INPUT)
        StopInputPair(pair);
    else
        StopOutputPair(pair);
    pair->Open = FALSE;
    pair->Running = FALSE;
    pair->Paused = FALSE;
    DecrementToZero(&c->InUseCount);
    ReleaseClock(c->ClockNode, pair);
    return 1;
}

// ---------------------------------------------------------------- power
void KeepInputReads(CARD_CONTEXT* c) {
    PAIR_COUNTER* counter = c ? c->PairCounter : nullptr;
    if (!counter || !counter->BufferLength || !counter->Running) return;
    const ULONG length = counter->BufferLength;
    const KIRQL old = AcquirePairInterlock(c);
    const ULONG halted = ReadRegister(c, REG_HW_POSITION) % length;
    // What the engine wrote after the last transfer is unread too.
    const ULONG unseen = (length + halted - CounterPosition(counter)) % length;
    // The engine's halt position becomes the buffer's start.
    const ULONG by = (length - halted) % length;
    for (ULONG i = 0; i < counter->NumPairs; ++i) {
        CHANNEL_PAIR* p = counter->Pairs[i];
        if (p->Direction != PAIR_INPUT || !p->Open || !p->Armed || !p->Running || p->Paused || p->AsioOwned ||
            !p->BufferStart || !p->BufferCurrent)
            continue;
        RotateFrames(CARD_RING{p->BufferStart, length}, by);
        RotateFollowers(p, length, by);
        const ULONG at = (static_cast<ULONG>(p->BufferCurrent - p->BufferStart) + by) % length;
        p->BufferCurrent = p->BufferStart + at;
        p->FramesToWrap = length - at;
        p->FramesPending += static_cast<LONG>(unseen);
    }
    ReleasePairInterlock(c, old);
}

ULONG PairOwnerState(const CHANNEL_PAIR* pair) {
    if (!pair->Open) return 0;
    if (pair->WaveOwned) return 1;
    if (pair->AsioOwnedMonitor) return 3;
    if (pair->AsioOwned) return 2;
    return 4;
}
