// The MIDI streams.
#include "ports/midi_stream.h"

#include "core/card_context.h"
#include "core/driver_global.h"
#include "kservice/sync.h"
#include "ports/adapter_object.h"
#include "ports/midi_fifo.h"
#include "ports/midi_miniport.h"

namespace {

// The driver's MIDI mutex, held for a claim or its release.
class MidiLock {
public:
    MidiLock() : mutex_(g_DriverGlobal ? &g_DriverGlobal->MidiMutex : nullptr) { WaitMutex(mutex_); }
    ~MidiLock() {
        if (mutex_) KeReleaseMutex(mutex_, FALSE);
    }
    MidiLock(const MidiLock&) = delete;
    MidiLock& operator=(const MidiLock&) = delete;

private:
    PKMUTEX mutex_;
};

}  // namespace

MidiStream::MidiStream(MidiMiniport* miniport, AdapterObject* adapter, BOOLEAN capture)
    : miniport_(miniport), adapter_(adapter), capture_(capture) {
    miniport_->AddRef();
    adapter_->AddRef();
}

NTSTATUS MidiStream::Create(MidiMiniport* miniport, BOOLEAN capture, MidiStream** out) {
    *out = nullptr;
    auto* s = new MidiStream(miniport, miniport->Adapter(), capture);
    if (!s) return STATUS_INSUFFICIENT_RESOURCES;
    {
        MidiLock lock;
        MIDI_PORT* port = nullptr;
        CARD_CONTEXT* c = s->Card(&port);
        if (c && InterlockedCompareExchange(&port->State, MIDI_OPEN, MIDI_CLOSED) == MIDI_CLOSED) {
            s->open_ = TRUE;
            InterlockedIncrement(&c->InUseCount);
        }
    }
    if (!s->open_) {
        s->Release();
        return STATUS_UNSUCCESSFUL;
    }
    *out = s;
    return STATUS_SUCCESS;
}

MidiStream::~MidiStream() {
    if (open_) {
        MidiLock lock;
        MIDI_PORT* port = nullptr;
        // Only the claim's holder resets the record: a stream that failed
        // its claim leaves the open one alone.
        if (CARD_CONTEXT* c = Card(&port))
            if (InterlockedExchange(&port->State, MIDI_CLOSED) != MIDI_CLOSED) DecrementToZero(&c->InUseCount);
        open_ = FALSE;
    }
    adapter_->Release();
    miniport_->Release();
}

CARD_CONTEXT* MidiStream::Card(MIDI_PORT** port) const {
    CARD_INSTANCE* instance = adapter_->Instance();
    CARD_CONTEXT* c = instance ? instance->Context : nullptr;
    MIDI_PORT* p = capture_ ? miniport_->Input() : miniport_->Output();
    if (!c || !p) return nullptr;
    *port = p;
    return c;
}

NTSTATUS MidiStream::QueryInterface(REFIID id, PVOID* out) {
    if (id == IID_IUnknown || id == IID_IMiniportMidiStream) return PcHandOut(static_cast<IMiniportMidiStream*>(this), out);
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS MidiStream::SetFormat(PKSDATAFORMAT format) {
    if (!format || format->FormatSize < sizeof(KSDATAFORMAT) || format->MajorFormat != KSDATAFORMAT_TYPE_MUSIC ||
        format->SubFormat != KSDATAFORMAT_SUBTYPE_MIDI)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS MidiStream::SetState(KSSTATE state) {
    MIDI_PORT* port = nullptr;
    CARD_CONTEXT* c = open_ ? Card(&port) : nullptr;
    if (!c) return STATUS_SUCCESS;
    switch (state) {
        case KSSTATE_STOP: InterlockedExchange(&port->State, MIDI_STOPPED); break;
        case KSSTATE_PAUSE: InterlockedExchange(&port->State, MIDI_PAUSED); break;
        case KSSTATE_RUN:
            // What arrived while the input did not run is dropped.
            if (capture_) MidiFifoDrain(c, port);
            InterlockedExchange(&port->State, MIDI_RUNNING);
            break;
        default: break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS MidiStream::Read(PVOID buffer, ULONG length, PULONG read) {
    ULONG n = 0;
    MIDI_PORT* port = nullptr;
    CARD_CONTEXT* c = open_ && capture_ && buffer ? Card(&port) : nullptr;
    if (c) n = MidiFifoRead(c, port, static_cast<UCHAR*>(buffer), length);
    if (read) *read = n;
    return STATUS_SUCCESS;
}

NTSTATUS MidiStream::Write(PVOID buffer, ULONG length, PULONG written) {
    ULONG n = 0;
    MIDI_PORT* port = nullptr;
    CARD_CONTEXT* c = open_ && !capture_ && buffer ? Card(&port) : nullptr;
    if (c) n = MidiFifoWrite(c, port, static_cast<const UCHAR*>(buffer), length);
    if (written) *written = n;
    return STATUS_SUCCESS;
}
