// The DPC's block transfer: the counter's frames per DPC, the Windows
// audio pairs' copies between their host rings and the card buffers, and
// the silence fill.
#include "core/card_context.h"
#include "dma/block_multichannel.h"
#include "dma/dma.h"
#include "dma/sample_convert.h"
#include <wdm.h>
#include "kservice/sync.h"

namespace {

CARD_RING RingOf(const CHANNEL_PAIR* p, ULONG length) { return CARD_RING{p->BufferStart, length}; }

constexpr ULONG kBlockFrames = 16;

// The time since the pair's last transfer covers every frame it had
// queued but slack: the hardware played its buffer out (and on into what
// it played before, which the position modulo the buffer cannot tell). A
// pair with nothing queued (a paused pair played out, one that has not
// started) has nothing to run dry.
bool RanDry(const CHANNEL_PAIR* p, ULONGLONG now, ULONG slack = kBlockFrames) {
    if (!p->QueuedAtNs || !p->Rate || now <= p->QueuedAtNs) return false;
    if (!p->QueueLead && !p->QueuedFrames) return false;
    const ULONGLONG elapsed = (now - p->QueuedAtNs) * p->Rate / 1000000000ull;
    return elapsed + slack >= ULONGLONG{p->QueueLead} + p->QueuedFrames;
}

ULONG PositionOf(const CHANNEL_PAIR* p, volatile ULONG* at) { return static_cast<ULONG>(at - p->BufferStart); }

// The card pointer moved on by frames, wrapping at the buffer's end.
void Advance(CHANNEL_PAIR* p, ULONG length, ULONG frames) {
    const ULONG at = (PositionOf(p, p->BufferCurrent) + frames) % length;
    p->BufferCurrent = p->BufferStart + at;
    p->FramesToWrap = length - at;
}

// Frames until the host ring's end.
ULONG HostFramesToEnd(const CHANNEL_PAIR* p) {
    const size_t left = size_t(p->HostStart + p->HostSize - p->HostCurrent);
    return static_cast<ULONG>(left / p->HostBytesPerFrame);
}

void AdvanceHost(CHANNEL_PAIR* p, ULONG frames) {
    p->HostCurrent += size_t(frames) * p->HostBytesPerFrame;
    if (p->HostCurrent >= p->HostStart + p->HostSize) p->HostCurrent = p->HostStart;
}

bool HostRingUsable(const CHANNEL_PAIR* p) {
    return p->Converter && p->HostStart && p->HostBytesPerFrame && p->HostSize >= p->HostBytesPerFrame &&
           p->HostCurrent >= p->HostStart && p->HostCurrent < p->HostStart + p->HostSize;
}

void Fill(CHANNEL_PAIR* p, ULONG frames) {
    if (p->BufferStart && p->BufferCurrent && p->Counter)
        SilenceFollowers(p, p->Counter->BufferLength, PositionOf(p, p->BufferCurrent), frames);
    if (p->Block && p->Block->Caps.SilenceFill)
        p->Block->Caps.SilenceFill(p, frames);
    else
        SilenceFillPair(p, frames);
}

// The silence a start's data lies after the hardware position: a
// transfer that the scheduler delays still writes ahead of the hardware.
ULONG RefillLead(ULONG length) { return length / 8; }

// The hardware moved from the pair's last transfer to position: through
// the lead of silence first, then the queued frames.
void Consume(CHANNEL_PAIR* p, ULONG length, ULONG position) {
    ULONG played = (length + position % length - p->QueuedAt % length) % length;
    p->QueuedAt = position % length;
    if (played <= p->QueueLead) {
        p->QueueLead -= played;
        return;
    }
    played -= p->QueueLead;
    p->QueueLead = 0;
    p->QueuedFrames = played < p->QueuedFrames ? p->QueuedFrames - played : 0;
}

// The card pointer after the queue; what is left of the buffer is pending.
void PointAfterQueue(CHANNEL_PAIR* p, ULONG length) {
    const ULONG end = (p->QueuedAt + p->QueueLead + p->QueuedFrames) % length;
    p->BufferCurrent = p->FillPointer = p->BufferStart + end;
    p->FramesToWrap = length - end;
    p->FramesPending = static_cast<LONG>(length - p->QueueLead - p->QueuedFrames);
}

void CopyFromHost(CHANNEL_PAIR* p, ULONG length);

// A refill's first step: what was left to fill is silenced.
void EndRefill(CHANNEL_PAIR* p, ULONG length) {
    if (p->FramesToFill && p->FillPointer) SilenceFrames(RingOf(p, length), PositionOf(p, p->FillPointer), p->FramesToFill);
    p->FramesToFill = 0;
    p->Refill = FALSE;
}

// An underrun: the card played all its queue and went on into its buffer
// again, from the queue's end, at a position that cannot take back what it
// played of it. It plays that buffer out once more (a whole buffer again,
// as after any late DPC), then a lead of silence, then the stream's next
// frame: no frame of the stream is dropped or queued twice.
void RecoverUnderrun(CHANNEL_PAIR* p, ULONG length, ULONG position) {
    position %= length;
    const ULONG end = (p->QueuedAt + p->QueueLead + p->QueuedFrames) % length;
    const ULONG rest = (length + end - position) % length;
    ULONG lead = RefillLead(length);
    if (rest && lead > length - rest) lead = length - rest;
    SilenceFrames(RingOf(p, length), end, lead);
    SilenceFollowers(p, length, end, lead);
    p->QueuedAt = position;
    p->QueueLead = rest + lead;
    p->QueuedFrames = 0;
    p->FramesToFill = 0;
    PointAfterQueue(p, length);
}

// A refill (a start, a resume, a new buffer) fills the card buffer from
// position on: after the frames still queued there, or after a lead of
// silence when none are.
void CopyOut(CHANNEL_PAIR* p, ULONG length, ULONG position, ULONG frames, ULONG lead) {
    if (p->Refill) {
        EndRefill(p, length);
        if (p->QueueKept) {
            RestoreKeptQueue(p, position);
        } else {
            Consume(p, length, position);
            if (!p->QueuedFrames) {
                p->QueueLead = lead;
                SilenceFrames(RingOf(p, length), position, lead);
                SilenceFollowers(p, length, position, lead);
            }
            PointAfterQueue(p, length);
        }
    } else {
        p->FramesPending += static_cast<LONG>(frames);
        Consume(p, length, position);
    }
    CopyFromHost(p, length);
}

// The pending frames from the host ring on at the card pointer.
void CopyFromHost(CHANNEL_PAIR* p, ULONG length) {
    if (!HostRingUsable(p)) return;
    while (p->FramesPending > 0) {
        ULONG n = HostFramesToEnd(p);
        if (static_cast<ULONG>(p->FramesPending) < n) n = static_cast<ULONG>(p->FramesPending);
        if (!n) break;
        PlayFrames(p->Converter, p->HostCurrent, p->HostBytesPerFrame, RingOf(p, length), PositionOf(p, p->BufferCurrent), n);
        PlayFollowers(p, p->HostCurrent, length, PositionOf(p, p->BufferCurrent), n);
        AdvanceHost(p, n);
        Advance(p, length, n);
        p->FramesPending -= static_cast<LONG>(n);
        p->QueuedFrames += n;
    }
}

void CopyIn(CHANNEL_PAIR* p, ULONG length) {
    if (!HostRingUsable(p)) return;
    while (p->FramesPending > 0) {
        ULONG n = HostFramesToEnd(p);
        if (static_cast<ULONG>(p->FramesPending) < n) n = static_cast<ULONG>(p->FramesPending);
        if (!n) break;
        RecordFrames(p->Converter, RingOf(p, length), PositionOf(p, p->BufferCurrent), p->HostCurrent, p->HostBytesPerFrame, n);
        RecordFollowers(p, p->HostCurrent, length, PositionOf(p, p->BufferCurrent), n);
        AdvanceHost(p, n);
        Advance(p, length, n);
        p->FramesPending -= static_cast<LONG>(n);
    }
}

// The pair's host ring back by frames (the card did not play them).
void HostBack(CHANNEL_PAIR* p, ULONG frames) {
    const ULONG ring = p->HostSize / p->HostBytesPerFrame;
    const ULONG at = static_cast<ULONG>((p->HostCurrent - p->HostStart) / p->HostBytesPerFrame);
    p->HostCurrent = p->HostStart + size_t((at + ring - frames % ring) % ring) * p->HostBytesPerFrame;
}

// The queue taken up to the hardware position: nothing of it is left when
// the time since the last transfer covers it all (the card played on past
// it, which the position modulo the buffer cannot tell): the pair's
// underrun, when it had frames of the stream queued.
void ConsumeUpTo(CHANNEL_PAIR* p, ULONG length, ULONG position, ULONGLONG now) {
    if (RanDry(p, now, 0)) {
        if (p->QueuedFrames) ++p->Underruns;
        p->QueueLead = p->QueuedFrames = 0;
        p->QueuedAt = position % length;
    } else {
        Consume(p, length, position);
    }
}

// f(pair) for every output pair of the card's blocks.
template <class F>
void ForOutputPairs(CARD_CONTEXT* c, F&& f) {
    for (ULONG k = 0; k < kNumIoBlocks; ++k) {
        FUNCTION_BLOCK* b = c->Blocks[k];
        for (ULONG i = 0; b && i < b->NumOutputPairs; ++i) f(b->OutputPairs[i]);
    }
}

}  // namespace

void SilenceBeyondQueues(CARD_CONTEXT* c) {
    PAIR_COUNTER* counter = c->PairCounter;
    if (!counter || !counter->BufferLength) return;
    const ULONG length = counter->BufferLength;
    const ULONG position = ReadRegister(c, REG_HW_POSITION) % length;
    const ULONGLONG now = NowNs();
    ForOutputPairs(c, [&](CHANNEL_PAIR* p) {
        if (!p->Open || !p->Armed || p->AsioOwned || !p->BufferStart || p->QueueKept || p->Refill) return;
        // The queue up to now; what the card played and what lies beyond
        // is silenced.
        ConsumeUpTo(p, length, position, now);
        if (p->QueuedAtNs) p->QueuedAtNs = now;
        const ULONG queued = p->QueueLead + p->QueuedFrames;
        if (queued >= length) return;
        const ULONG end = (p->QueuedAt + queued) % length;
        SilenceFrames(RingOf(p, length), end, length - queued);
        SilenceFollowers(p, length, end, length - queued);
    });
}

void ReturnKeptQueues(CARD_CONTEXT* c) {
    const KIRQL old = AcquirePairInterlock(c);
    ForOutputPairs(c, [](CHANNEL_PAIR* p) {
        if (!p->QueueKept) return;
        if (HostRingUsable(p)) HostBack(p, p->QueuedFrames);
        p->QueuedAt = p->QueueLead = p->QueuedFrames = 0;
        p->QueueKept = FALSE;
        p->QueuedAtNs = 0;
    });
    ReleasePairInterlock(c, old);
}

void PrefillOutputs(CARD_CONTEXT* c, ULONG oldLength, ULONG position) {
    PAIR_COUNTER* counter = c->PairCounter;
    if (!counter || !counter->BufferLength || !oldLength) return;
    for (ULONG k = 0; k < kNumIoBlocks; ++k) {
        FUNCTION_BLOCK* b = c->Blocks[k];
        for (ULONG i = 0; b && b->Active && i < b->NumOutputPairs; ++i) {
            CHANNEL_PAIR* p = b->OutputPairs[i];
            if (!p->Open || !p->Armed || !p->Running || p->Paused || p->AsioOwned || !p->BufferStart) continue;
            if (!HostRingUsable(p)) continue;
            // Back to the first frame the card did not play: the frames
            // still queued when the DMA stopped (a lead of silence ahead
            // of them came from no host frame; kept queues went back
            // before, ReturnKeptQueues).
            Consume(p, oldLength, position);
            HostBack(p, p->QueuedFrames);
            // The new buffer holds nothing yet; the DMA starts at its start.
            p->QueuedAt = p->QueueLead = p->QueuedFrames = 0;
            p->QueueKept = FALSE;
            p->QueuedAtNs = 0;
            p->Refill = TRUE;
            p->FramesToFill = 0;
            CopyOut(p, counter->BufferLength, 0, 0, 0);
        }
    }
}

KIRQL AcquirePairInterlock(CARD_CONTEXT* context) {
    KIRQL old = KeGetCurrentIrql();
    if (old < DISPATCH_LEVEL) KeRaiseIrql(DISPATCH_LEVEL, &old);
    while (InterlockedCompareExchange64(context->Interlock, 1, 0) != 0) KeStallExecutionProcessor(1);
    return old;
}

void ReleasePairInterlock(CARD_CONTEXT* context, KIRQL old) {
    InterlockedExchange64(context->Interlock, 0);
    if (old < DISPATCH_LEVEL) KeLowerIrql(old);
}

void KeepOutputQueues(CARD_CONTEXT* c, void (*silence)(CARD_CONTEXT*)) {
    PAIR_COUNTER* counter = c->PairCounter;
    if (!counter || !counter->BufferLength) {
        if (silence) {
            const KIRQL old = AcquirePairInterlock(c);
            silence(c);
            ReleasePairInterlock(c, old);
        }
        return;
    }
    const ULONG length = counter->BufferLength;
    const KIRQL old = AcquirePairInterlock(c);
    const ULONG position = ReadRegister(c, REG_HW_POSITION) % length;
    ULONG after = position;
    if (silence) {
        silence(c);
        after = ReadRegister(c, REG_HW_POSITION) % length;
    }
    const ULONGLONG now = NowNs();
    ForOutputPairs(c, [&](CHANNEL_PAIR* p) {
        if (!p->Open || p->AsioOwned || !p->BufferStart) return;
        if (!p->QueueKept && !p->Refill) {
            // A card that played on past the queue (a late stop or DPC)
            // has nothing of it left, whatever its position says.
            ConsumeUpTo(p, length, position, now);
            if (after != position) {
                const ULONG queued = p->QueuedFrames;
                Consume(p, length, after);
                if (p->QueuedFrames != queued) ++p->Underruns;
            }
            p->QueueKept = p->QueuedFrames != 0;
        }
        // The time of the last transfer means nothing across the stop.
        p->QueuedAtNs = 0;
    });
    ReleasePairInterlock(c, old);
}

void RestoreKeptQueue(CHANNEL_PAIR* p, ULONG position) {
    const ULONG length = p->Counter ? p->Counter->BufferLength : 0;
    if (!p->QueueKept || !length || !p->BufferStart) {
        p->QueueKept = FALSE;
        return;
    }
    p->QueueKept = FALSE;
    position %= length;
    ULONG lead = RefillLead(length);
    if (p->QueuedFrames > length - lead) lead = length - p->QueuedFrames;
    const ULONG from = (p->QueuedAt + p->QueueLead) % length;
    const ULONG to = (position + lead) % length;
    const ULONG by = (length + to - from) % length;
    RotateFrames(RingOf(p, length), by);
    RotateFollowers(p, length, by);
    // Silence everywhere but the kept frames (the lead included).
    const ULONG end = (to + p->QueuedFrames) % length;
    SilenceFrames(RingOf(p, length), end, length - p->QueuedFrames);
    SilenceFollowers(p, length, end, length - p->QueuedFrames);
    p->QueuedAt = position;
    p->QueueLead = lead;
    p->QueuedAtNs = 0;
    PointAfterQueue(p, length);
}

void SilenceFillPair(CHANNEL_PAIR* p, ULONG frames) {
    PAIR_COUNTER* counter = p->Counter;
    const ULONG length = counter ? counter->BufferLength : 0;
    if (!length || !p->BufferStart || !p->BufferCurrent) return;
    SilenceFrames(RingOf(p, length), PositionOf(p, p->BufferCurrent), frames);
    Advance(p, length, frames);
}

ULONG CounterFramesAdvanced(CARD_CONTEXT* c) {
    PAIR_COUNTER* counter = c->PairCounter;
    if (!counter || !counter->BufferLength) return 0;
    if (!counter->CacheValid) {
        const ULONG length = counter->BufferLength;
        const ULONG position = ReadRegister(c, REG_HW_POSITION) % length;
        counter->CachedFrames = (length + position - counter->CachedPosition % length) % length;
        counter->CachedPosition = position;
        counter->CacheValid = TRUE;
    }
    return counter->CachedFrames;
}

namespace {

// One output pair's transfer, under the interlock word: TRUE when its
// position moved.
bool TransferOut(CARD_CONTEXT* c, CHANNEL_PAIR* p, ULONG length, bool autonom) {
    PAIR_COUNTER* counter = c->PairCounter;
    // A pair the counter's stop paused moves no more (the counter's
    // position is reset); a kept queue waits for its restore.
    if ((!counter->Running && p->Paused) || p->QueueKept) return false;
    const ULONG frames = CounterFramesAdvanced(c);
    if (!frames) return false;
    const ULONGLONG now = NowNs();
    // A paused pair moves only in the autonomous mode (its silence below);
    // in the synchronous modes the counter runs past it only when another
    // owner started it again.
    if (p->Running && !p->Paused) {
        bool recovered = false;
        if (RanDry(p, now)) {
            // An underrun: nothing queued is left; the stream goes on
            // from its next frame after a lead, never from stale data. A
            // refill still pending (a start or resume on a running
            // counter) recovers alike: the card is past its queue too.
            ++p->Underruns;
            if (p->Refill) EndRefill(p, length);
            RecoverUnderrun(p, length, counter->CachedPosition);
            recovered = true;
        }
        p->FrameCount += frames;
        if (recovered)
            CopyFromHost(p, length);
        else
            CopyOut(p, length, counter->CachedPosition, frames, RefillLead(length));
        p->QueuedAtNs = now;
        return true;
    }
    if (autonom) {
        Consume(p, length, counter->CachedPosition);
        Fill(p, frames);
        p->QueuedAtNs = now;
    }
    return false;
}

bool TransferIn(CARD_CONTEXT* c, CHANNEL_PAIR* p, ULONG length) {
    if (!c->PairCounter->Running && p->Paused) return false;
    const ULONG frames = CounterFramesAdvanced(c);
    if (!frames) return false;
    p->FramesPending += static_cast<LONG>(frames);
    p->FrameCount += frames;
    CopyIn(p, length);
    return true;
}

}  // namespace

void BlockTransfer(CARD_CONTEXT* c) {
    PAIR_COUNTER* counter = c->PairCounter;
    if (!counter || !counter->BufferLength) return;
    const ULONG length = counter->BufferLength;
    const bool autonom = counter->StartStopMode == _Autonom;
    for (ULONG k = 0; k < kNumIoBlocks; ++k) {
        FUNCTION_BLOCK* b = c->Blocks[k];
        if (!b || !b->Active) continue;
        for (ULONG i = 0; i < b->NumOutputPairs; ++i) {
            CHANNEL_PAIR* p = b->OutputPairs[i];
            if (!p->Open || !p->Armed || p->AsioOwned || !p->BufferStart) continue;
            // The pair operations change positions and flags under the
            // word; the owner's call runs outside it.
            const KIRQL old = AcquirePairInterlock(c);
            const bool moved = TransferOut(c, p, length, autonom);
            ReleasePairInterlock(c, old);
            if (moved && p->OwnerPositionMoved) p->OwnerPositionMoved(p);
        }
        for (ULONG i = 0; i < b->NumInputPairs; ++i) {
            CHANNEL_PAIR* p = b->InputPairs[i];
            if (!p->Open || !p->Armed || !p->Running || p->AsioOwned || !p->BufferStart) continue;
            // The synchronous modes' counter runs its paused pairs on (the
            // counter's own stop holds them, TransferIn).
            if (autonom && p->Paused) continue;
            const KIRQL old = AcquirePairInterlock(c);
            const bool moved = TransferIn(c, p, length);
            ReleasePairInterlock(c, old);
            if (moved && p->OwnerPositionMoved) p->OwnerPositionMoved(p);
        }
    }
}
