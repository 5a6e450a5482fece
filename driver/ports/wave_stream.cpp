// The wave pins' stream: format, pairs, cyclic buffer, states, positions.
#include "ports/wave_stream.h"

#include <cstring>

#include "clock/clock.h"
#include "core/card_context.h"
#include "core/driver_global.h"
#include "ports/card_dpc.h"
#include "ports/wave_miniport.h"

namespace {

struct DeviceMutex {
    DeviceMutex() { DeviceMutexLock(TRUE); }
    ~DeviceMutex() { DeviceMutexLock(FALSE); }
};

CARD_CONTEXT* CardOf(const CHANNEL_PAIR* p) { return p && p->Block ? p->Block->Card : nullptr; }

// The largest cyclic buffer of a block align: 60 ms at the highest rate.
constexpr ULONG kMaxRate = 212000;

}  // namespace

WaveStream::WaveStream(WaveMiniport* miniport, PPORTWAVECYCLIC port, BOOLEAN capture)
    : miniport_(miniport), port_(port), capture_(capture) {
    miniport_->AddRef();
    port_->AddRef();
    KeInitializeSpinLock(&pairsLock_);
    pairs_.Capture = capture;
    pairs_.Owner = this;
}

NTSTATUS WaveStream::Create(WaveMiniport* miniport, PPORTWAVECYCLIC port, ULONG pin, BOOLEAN capture,
                            PKSDATAFORMAT format, WaveStream** stream, PDMACHANNEL* dma, PSERVICEGROUP* group) {
    *stream = nullptr;
    *dma = nullptr;
    *group = nullptr;
    if (!miniport || !port) return STATUS_INVALID_DEVICE_REQUEST;
    auto* s = new WaveStream(miniport, port, capture);
    if (!s) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS st;
    {
        DeviceMutex g;
        st = s->Init(pin, format);
    }
    if (!NT_SUCCESS(st)) {
        s->Release();
        return st;
    }
    s->dma_->AddRef();
    s->group_->AddRef();
    *stream = s;
    *dma = s->dma_;
    *group = s->group_;
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::OpenPairs(const PAIR_FORMAT& format) {
    ULONG rate = 0;
    LONG result = 0;
    NTSTATUS st;
    if (FUNCTION_BLOCK* block = miniport_->StreamBlock()) {
        st = OpenMultichannelPairs(&pairs_, block, format, &rate, &result);
    } else {
        CHANNEL_PAIR* pair = capture_ ? miniport_->InputPair() : miniport_->OutputPair();
        st = pair ? OpenStreamPair(&pairs_, pair, format, &rate, &result) : STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!NT_SUCCESS(st)) return st == STATUS_INVALID_PARAMETER ? st : STATUS_UNSUCCESSFUL;
    if (rate) format_.Rate = rate;
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::Init(ULONG pin, PKSDATAFORMAT format) {
    CHANNEL_PAIR* side = capture_ ? miniport_->InputPair() : miniport_->OutputPair();
    if (!side) return STATUS_INVALID_DEVICE_REQUEST;
    if (!NT_SUCCESS(CheckWaveFormat(format, miniport_->PinChannels(pin), &format_))) return STATUS_UNSUCCESSFUL;
    PAIR_FORMAT pf = PairFormatOf(format_);
    if (!IsFormatAllowed(side, &pf)) return STATUS_UNSUCCESSFUL;
    NTSTATUS st = OpenPairs(pf);
    if (!NT_SUCCESS(st)) return st;
    st = PcNewServiceGroup(&group_, nullptr);
    if (!NT_SUCCESS(st)) return st;
    st = port_->NewMasterDmaChannel(&dma_, nullptr, nullptr, CyclicBufferBytes(format_.BlockAlign, kMaxRate), FALSE,
                                    TRUE, Width32Bits, MaximumDmaSpeed);
    if (!NT_SUCCESS(st)) return st;
    const ULONG bytes = CyclicBufferBytes(format_.BlockAlign, format_.Rate);
    st = dma_->AllocateBuffer(bytes, nullptr);
    if (!NT_SUCCESS(st)) return st;
    buffer_ = static_cast<PUCHAR>(dma_->SystemAddress());
    bufferBytes_ = dma_->BufferSize();
    if (!buffer_ || bufferBytes_ < format_.BlockAlign) return STATUS_INSUFFICIENT_RESOURCES;
    bufferBytes_ -= bufferBytes_ % format_.BlockAlign;
    std::memset(buffer_, SilenceByte(format_.ContainerBytes * 8), bufferBytes_);
    HandBuffer();
    // The first pair carries the stream's position; the others follow it.
    CHANNEL_PAIR* first = pairs_.Pairs[0];
    const KIRQL old = AcquireCardDpcLock(CardOf(first));
    first->OwnerPositionMoved = PositionMoved;
    ReleaseCardDpcLock(CardOf(first), old);
    return STATUS_SUCCESS;
}

void WaveStream::HandBuffer() { HandBufferToPairs(&pairs_, buffer_, bufferBytes_, format_.ContainerBytes); }

void WaveStream::PositionMoved(CHANNEL_PAIR* pair) {
    auto* s = static_cast<WaveStream*>(pair->Stream);
    if (s && s->group_) s->port_->Notify(s->group_);
}

void WaveStream::Detach() {
    if (!pairs_.Count) return;
    CARD_CONTEXT* c = CardOf(pairs_.Pairs[0]);
    if (!c) return;
    const KIRQL old = AcquireCardDpcLock(c);
    for (ULONG i = 0; i < pairs_.Count; ++i) {
        CHANNEL_PAIR* p = pairs_.Pairs[i];
        if (p->Stream != this) continue;
        p->OwnerPositionMoved = nullptr;
        p->HostStart = p->HostCurrent = nullptr;
        p->HostSize = 0;
    }
    ReleaseCardDpcLock(c, old);
}

void WaveStream::Revoke() {
    DeviceMutex g;
    if (revoked_) return;
    Detach();
    if (state_ != WAVE_STOP) SetStreamState(&pairs_, state_, WAVE_STOP);
    state_ = WAVE_STOP;
    CloseStreamPairs(&pairs_);
    KIRQL old;
    KeAcquireSpinLock(&pairsLock_, &old);
    revoked_ = TRUE;
    // Whatever did not close goes with the card's context.
    pairs_.Count = 0;
    pairs_.Block = nullptr;
    KeReleaseSpinLock(&pairsLock_, old);
}

WaveStream::~WaveStream() {
    if (DeviceMutex g; !revoked_) {
        Detach();
        if (state_ != WAVE_STOP) {
            // The port stops a stream before it lets it go; a stream that
            // goes running (a client gone) stops here.
            SetStreamState(&pairs_, state_, WAVE_STOP);
            state_ = WAVE_STOP;
        }
        CloseStreamPairs(&pairs_);
    }
    if (group_) group_->Release();
    if (dma_) {
        dma_->FreeBuffer();
        dma_->Release();
    }
    port_->Release();
    miniport_->Release();
}

NTSTATUS WaveStream::QueryInterface(REFIID id, PVOID* out) {
    if (id == IID_IUnknown || id == IID_IMiniportWaveCyclicStream)
        return PcHandOut(static_cast<IMiniportWaveCyclicStream*>(this), out);
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG WaveStream::SetNotificationFreq(ULONG interval, PULONG frameSize) {
    notificationBytes_ = NotificationBytes(format_.BlockAlign, format_.Rate, interval);
    if (frameSize) *frameSize = notificationBytes_;
    return interval;
}

NTSTATUS WaveStream::SetFormat(PKSDATAFORMAT format) {
    DeviceMutex g;
    if (revoked_) return STATUS_DEVICE_REMOVED;
    WAVE_STREAM_FORMAT f{};
    if (!pairs_.Count) return STATUS_UNSUCCESSFUL;
    CHANNEL_PAIR* first = pairs_.Pairs[0];
    if (!NT_SUCCESS(CheckWaveFormat(format, miniport_->PinChannels(capture_ ? WAVE_PIN_CAPTURE : WAVE_PIN_RENDER), &f)))
        return STATUS_INVALID_PARAMETER;
    if (state_ == WAVE_RUN) return STATUS_UNSUCCESSFUL;
    CARD_CONTEXT* c = CardOf(first);
    const CLOCK_SOURCE* source = c && c->ClockNode ? c->ClockNode->Current : nullptr;
    if (source && source->External && source->LockState == 2 && EffectiveRate(source) != f.Rate)
        return STATUS_UNSUCCESSFUL;
    // The pairs were opened for their frame layout and the buffer is laid
    // out in it: only the rate may change.
    if (f.Channels != format_.Channels || f.BlockAlign != format_.BlockAlign || f.Tag != format_.Tag)
        return STATUS_INVALID_PARAMETER;
    PAIR_FORMAT pf = PairFormatOf(f);
    if (!IsFormatAllowed(first, &pf)) return STATUS_INVALID_PARAMETER;
    if (f.Rate != format_.Rate && c && c->ClockNode) {
        // The clock claim moves to the new rate, or stays where it was.
        for (ULONG i = 0; i < pairs_.Count; ++i) ReleaseClock(c->ClockNode, pairs_.Pairs[i]);
        ULONG i = 0;
        for (; i < pairs_.Count; ++i) {
            ULONG rate = f.Rate;
            if (ClaimClock(c->ClockNode, pairs_.Pairs[i], &rate) != 1) break;
        }
        if (i < pairs_.Count) {
            for (ULONG j = 0; j < i; ++j) ReleaseClock(c->ClockNode, pairs_.Pairs[j]);
            for (ULONG j = 0; j < pairs_.Count; ++j) {
                ULONG rate = format_.Rate;
                ClaimClock(c->ClockNode, pairs_.Pairs[j], &rate);
            }
            return STATUS_INVALID_PARAMETER;
        }
        for (ULONG j = 0; j < pairs_.Count; ++j) pairs_.Pairs[j]->Rate = f.Rate;
    }
    format_ = f;
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::SetState(KSSTATE state) {
    if (state < KSSTATE_STOP || state > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
    DeviceMutex g;
    if (revoked_) return STATUS_DEVICE_REMOVED;
    const WAVE_STATE to = static_cast<WAVE_STATE>(state);
    const WAVE_STATE from = state_;
    if (capture_ && to == WAVE_PAUSE) state_ = to;  // at once: the DPC sees it before the pair stops
    SetStreamState(&pairs_, from, to);
    if (to == WAVE_STOP) HandBuffer();
    state_ = to;
    return STATUS_SUCCESS;
}

NTSTATUS WaveStream::GetPosition(PULONG position) {
    if (!position) return STATUS_INVALID_PARAMETER;
    KIRQL old;
    KeAcquireSpinLock(&pairsLock_, &old);
    const BOOLEAN gone = revoked_;
    *position = gone ? 0 : StreamPosition(&pairs_);
    KeReleaseSpinLock(&pairsLock_, old);
    return gone ? STATUS_DEVICE_REMOVED : STATUS_SUCCESS;
}

NTSTATUS WaveStream::NormalizePhysicalPosition(PLONGLONG position) {
    if (!position || *position < 0) return STATUS_INVALID_PARAMETER;
    *position = static_cast<LONGLONG>(BytesToTime(static_cast<ULONGLONG>(*position), format_.BlockAlign, format_.Rate));
    return STATUS_SUCCESS;
}

void WaveStream::Silence(PVOID buffer, ULONG bytes) {
    if (buffer) std::memset(buffer, SilenceByte(format_.ContainerBytes * 8), bytes);
}
