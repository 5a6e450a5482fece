// The stream's pairs: open, close, buffer hand-over and state machines.
#include "ports/wave_pairs.h"

#include "core/card_context.h"
#include "core/registers.h"

namespace {

CHANNEL_PAIR* First(const WAVE_PAIRS* s) { return s->Count ? s->Pairs[0] : nullptr; }

ULONG Length(const CHANNEL_PAIR* p) { return p->Counter ? p->Counter->BufferLength : 0; }

NTSTATUS ClosePairOf(PVOID owner, CHANNEL_PAIR* p) {
    if (!p->WaveOwned || p->Stream != owner) return STATUS_SUCCESS;
    if (ClosePair(p) != 1) return STATUS_UNSUCCESSFUL;
    p->WaveOwned = FALSE;
    p->Stream = nullptr;
    p->OwnerPositionMoved = nullptr;
    p->OwnerBufferChanged = nullptr;
    p->HostStart = p->HostCurrent = nullptr;
    p->HostSize = 0;
    return STATUS_SUCCESS;
}

// Marks an output pair's next transfer as a refill: the whole card buffer
// from the hardware position on, so a start or a resume never lets the
// hardware overtake the data (which would replay the previous wrap).
void Realign(CHANNEL_PAIR* p) {
    if (p->Direction != PAIR_OUTPUT || p->Started) return;
    CARD_CONTEXT* c = p->Block->Card;
    const KIRQL old = AcquirePairInterlock(c);
    p->Refill = TRUE;
    p->FramesToFill = 0;
    ReleasePairInterlock(c, old);
}

// A render pair before its run: the card buffer is silenced and the pair
// joins the counter; its first transfer then fills the whole card buffer
// from the hardware position on (the block transfer's refill), so the
// hardware never overtakes the data. A pair that is not paused starts.
void PrepareRender(CHANNEL_PAIR* p) {
    if (!p->Open || (p->Running && !p->Paused)) return;
    const ULONG length = Length(p);
    if (!p->Running) {
        if (p->Fill && length) p->Fill(p, length);
        AcquireCounter(p);
        Realign(p);
    }
    if (!p->Paused) StartPair(p);
}

// The frames a stopped counter left queued on an output pair move to just
// ahead of the hardware, before any of the stream's slots is enabled.
void RestoreQueue(CHANNEL_PAIR* p) {
    if (p->Direction != PAIR_OUTPUT || !p->QueueKept) return;
    CARD_CONTEXT* c = p->Block->Card;
    const KIRQL old = AcquirePairInterlock(c);
    RestoreKeptQueue(p, ReadRegister(c, REG_HW_POSITION));
    ReleasePairInterlock(c, old);
}

// The counter's stop clears every output's enable word; a pair that kept
// its hold on the counter gets its slots enabled again when it runs.
void Reenable(CHANNEL_PAIR* p) {
    if (p->Direction != PAIR_OUTPUT || !p->CounterHeld) return;
    CARD_CONTEXT* c = p->Block->Card;
    const KIRQL old = AcquirePairInterlock(c);
    PairEvent(p, PAIR_EVENT_ENABLE, 0);
    ReleasePairInterlock(c, old);
}

void RunFirst(CHANNEL_PAIR* p) {
    if (p->Open && p->Paused) {
        if (!p->Running)
            AcquireCounter(p);
        else
            Reenable(p);
        Realign(p);
        StartPair(p);
    }
}

void StopSide(const WAVE_PAIRS* s, CHANNEL_PAIR* p) {
    if (s->Capture)
        StopInputPair(p);
    else
        StopOutputPair(p);
}

// The further pairs of a multichannel stream follow its first.
void StopFollowers(const WAVE_PAIRS* s) {
    for (ULONG i = 1; i < s->Count; ++i)
        if (s->Pairs[i]->Running) ReleaseCounter(s->Pairs[i]);
}

void SetStereoState(WAVE_PAIRS* s, WAVE_STATE from, WAVE_STATE to) {
    CHANNEL_PAIR* p = First(s);
    if (!s->Capture) {
        switch (to) {
            case WAVE_RUN:
                RestoreQueue(p);
                if (!p->Running) PrepareRender(p);
                RunFirst(p);
                break;
            case WAVE_PAUSE:
                if (from == WAVE_RUN) PausePair(p);
                break;
            case WAVE_ACQUIRE:
                if (from == WAVE_PAUSE)
                    StopOutputPair(p);
                else if (from == WAVE_STOP)
                    PausePair(p);
                break;
            case WAVE_STOP:
                StopOutputPair(p);
                break;
        }
        return;
    }
    switch (to) {
        case WAVE_RUN:
            // A pair fresh from its open is not marked paused: it starts
            // all the same (a started pair does not start twice).
            if (!p->Running) AcquireCounter(p);
            StartPair(p);
            break;
        case WAVE_PAUSE:
            if (from == WAVE_RUN && p->Open && p->Running && !p->Paused) StopPair(p);
            break;
        case WAVE_ACQUIRE:
            if (from == WAVE_PAUSE) StopInputPair(p);
            break;
        case WAVE_STOP:
            StopInputPair(p);
            break;
    }
}

void SetMultichannelState(WAVE_PAIRS* s, WAVE_STATE from, WAVE_STATE to) {
    CHANNEL_PAIR* p = First(s);
    switch (to) {
        case WAVE_RUN:
            if (!s->Capture) RestoreQueue(p);
            for (ULONG i = 1; i < s->Count; ++i) {
                CHANNEL_PAIR* q = s->Pairs[i];
                if (!q->Running)
                    AcquireCounter(q);
                else
                    Reenable(q);
                q->Armed = FALSE;
            }
            if (s->Capture) {
                // As a stereo capture stream's: a pair fresh from its open
                // is not marked paused, and starts all the same.
                if (!p->Running) AcquireCounter(p);
                StartPair(p);
            } else {
                RunFirst(p);
            }
            break;
        case WAVE_PAUSE:
            if (s->Capture) {
                if (from == WAVE_RUN && p->Open && p->Running && !p->Paused) StopPair(p);
            } else if (from == WAVE_RUN) {
                PausePair(p);
            }
            break;
        case WAVE_ACQUIRE:
            if (from == WAVE_PAUSE) {
                StopSide(s, p);
                StopFollowers(s);
            } else if (from == WAVE_STOP && !s->Capture) {
                PausePair(p);
            }
            break;
        case WAVE_STOP:
            StopSide(s, p);
            StopFollowers(s);
            break;
    }
}

}  // namespace

NTSTATUS OpenStreamPair(WAVE_PAIRS* s, CHANNEL_PAIR* pair, const PAIR_FORMAT& format, PULONG rate, PLONG result) {
    if (!pair || s->Count >= kMaxStreamPairs) return STATUS_UNSUCCESSFUL;
    ULONG got = 0;
    LONG r = 0;
    PAIR_FORMAT f = format;
    const BOOLEAN opened = OpenPair(pair, &f, &got, &r);
    if (result) *result = r;
    if (!opened) return STATUS_UNSUCCESSFUL;
    if (rate) *rate = got;
    pair->WaveOwned = TRUE;
    pair->Stream = s->Owner;
    s->Pairs[s->Count++] = pair;
    return STATUS_SUCCESS;
}

NTSTATUS OpenMultichannelPairs(WAVE_PAIRS* s, FUNCTION_BLOCK* block, const PAIR_FORMAT& format, PULONG rate,
                               PLONG result) {
    const ULONG side = s->Capture ? block->NumInputPairs : block->NumOutputPairs;
    CHANNEL_PAIR** pairs = s->Capture ? block->InputPairs : block->OutputPairs;
    const ULONG need = (format.Channels + 1) / 2;
    if (need == 0 || need > side || need > kMaxStreamPairs) return STATUS_INVALID_PARAMETER;
    s->Multichannel = TRUE;
    s->Block = block;
    for (ULONG i = 0; i < need; ++i) {
        const NTSTATUS st = OpenStreamPair(s, pairs[i], format, rate, result);
        if (!NT_SUCCESS(st)) {
            CloseStreamPairs(s);
            return st;
        }
        pairs[i]->MultichannelMember = TRUE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CloseStreamPairs(WAVE_PAIRS* s) {
    NTSTATUS result = STATUS_SUCCESS;
    if (s->Multichannel && s->Block) {
        // Every marked pair of the side; only those this stream owns close.
        const ULONG side = s->Capture ? s->Block->NumInputPairs : s->Block->NumOutputPairs;
        CHANNEL_PAIR** pairs = s->Capture ? s->Block->InputPairs : s->Block->OutputPairs;
        for (ULONG i = 0; i < side; ++i) {
            CHANNEL_PAIR* p = pairs[i];
            if (!p->MultichannelMember) continue;
            const bool owned = p->WaveOwned && p->Stream == s->Owner;
            if (!NT_SUCCESS(ClosePairOf(s->Owner, p))) {
                result = STATUS_UNSUCCESSFUL;
                break;
            }
            if (owned) p->MultichannelMember = FALSE;
        }
    } else {
        for (ULONG i = 0; i < s->Count; ++i)
            if (!NT_SUCCESS(ClosePairOf(s->Owner, s->Pairs[i]))) {
                result = STATUS_UNSUCCESSFUL;
                break;
            }
    }
    if (NT_SUCCESS(result)) s->Count = 0;
    return result;
}

void HandBufferToPairs(WAVE_PAIRS* s, PUCHAR buffer, ULONG size, ULONG containerBytes) {
    for (ULONG i = 0; i < s->Count; ++i) {
        CHANNEL_PAIR* p = s->Pairs[i];
        CARD_CONTEXT* c = p->Block ? p->Block->Card : nullptr;
        // The DPC's block transfer reads the ring: it sees it whole or not at all.
        const KIRQL old = c ? AcquirePairInterlock(c) : 0;
        p->HostStart = p->HostCurrent = buffer ? buffer + size_t(i) * 2 * containerBytes : nullptr;
        p->HostSize = buffer ? size : 0;
        if (c) ReleasePairInterlock(c, old);
    }
}

ULONG StreamPosition(const WAVE_PAIRS* s) {
    const CHANNEL_PAIR* p = First(s);
    if (!p || !p->HostStart) return 0;
    return static_cast<ULONG>(p->HostCurrent - p->HostStart);
}

void SetStreamState(WAVE_PAIRS* s, WAVE_STATE from, WAVE_STATE to) {
    if (!First(s) || from == to) return;
    if (s->Multichannel)
        SetMultichannelState(s, from, to);
    else
        SetStereoState(s, from, to);
}
