// The DPC's block transfer: the counter's frames per DPC, the Windows
// audio pairs' copies between their host rings and the card buffers, and
// the silence fill.
#include "core/card_context.h"
#include "dma/block_multichannel.h"
#include "dma/dma.h"
#include "dma/sample_convert.h"

namespace {

CARD_RING RingOf(const CHANNEL_PAIR* p, ULONG length) { return CARD_RING{p->BufferStart, length}; }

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

void CopyOut(CHANNEL_PAIR* p, ULONG length, ULONG position, ULONG frames) {
    if (p->Refill) {
        if (p->FramesToFill && p->FillPointer) SilenceFrames(RingOf(p, length), PositionOf(p, p->FillPointer), p->FramesToFill);
        p->FramesToFill = 0;
        p->BufferCurrent = p->FillPointer = p->BufferStart + position;
        p->FramesToWrap = length - position;
        p->FramesPending = static_cast<LONG>(length);
        p->Refill = FALSE;
    } else {
        p->FramesPending += static_cast<LONG>(frames);
    }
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

}  // namespace

void PrefillOutputs(CARD_CONTEXT* c, ULONG unplayed) {
    PAIR_COUNTER* counter = c->PairCounter;
    if (!counter || !counter->BufferLength) return;
    for (ULONG k = 0; k < kNumIoBlocks; ++k) {
        FUNCTION_BLOCK* b = c->Blocks[k];
        for (ULONG i = 0; b && b->Active && i < b->NumOutputPairs; ++i) {
            CHANNEL_PAIR* p = b->OutputPairs[i];
            if (!p->Open || !p->Armed || !p->Running || p->Paused || p->AsioOwned || !p->BufferStart) continue;
            if (!HostRingUsable(p)) continue;
            // Back to the first frame the card did not play.
            const ULONG ring = p->HostSize / p->HostBytesPerFrame;
            const ULONG at = static_cast<ULONG>((p->HostCurrent - p->HostStart) / p->HostBytesPerFrame);
            p->HostCurrent = p->HostStart + size_t((at + ring - unplayed % ring) % ring) * p->HostBytesPerFrame;
            p->Refill = TRUE;
            p->FramesToFill = 0;
            CopyOut(p, counter->BufferLength, 0, 0);
        }
    }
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
            const ULONG frames = CounterFramesAdvanced(c);
            if (!frames) continue;
            if (p->Running && !(autonom && p->Paused)) {
                p->FrameCount += frames;
                CopyOut(p, length, counter->CachedPosition, frames);
                if (p->OwnerPositionMoved) p->OwnerPositionMoved(p);
            } else if (autonom) {
                Fill(p, frames);
            }
        }
        for (ULONG i = 0; i < b->NumInputPairs; ++i) {
            CHANNEL_PAIR* p = b->InputPairs[i];
            if (!p->Open || !p->Armed || !p->Running || p->AsioOwned || !p->BufferStart) continue;
            if (autonom && p->Paused) continue;
            const ULONG frames = CounterFramesAdvanced(c);
            if (!frames) continue;
            p->FramesPending += static_cast<LONG>(frames);
            p->FrameCount += frames;
            CopyIn(p, length);
            if (p->OwnerPositionMoved) p->OwnerPositionMoved(p);
        }
    }
}
