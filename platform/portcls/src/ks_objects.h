// The port class's kernel-streaming objects: the filter and pin file
// objects an audio client opens on a registered subdevice, and the pins of
// the port types.
#pragma once

#include "internal.h"
#include "ks_events.h"
#include "objects.h"

namespace pc {

// A pin of a port: the miniport's stream, its state and its data path.
class KsPin {
public:
    virtual ~KsPin() = default;
    ULONG pin_id() const { return pin_; }
    KSSTATE state() const { return state_; }
    // One step of the walk STOP, ACQUIRE, PAUSE, RUN (the dispatch walks
    // to a state further away one step at a time).
    virtual NTSTATUS set_state(KSSTATE next) = 0;
    virtual NTSTATUS set_format(PKSDATAFORMAT format) = 0;
    // The format in force (the bytes the pin was opened or last set with).
    const std::vector<UCHAR>& format() const { return format_; }
    // Render: takes up to n bytes of data; capture: gives up to n bytes.
    // *used: the bytes moved.
    virtual NTSTATUS write(const UCHAR* data, ULONG n, ULONG* used) = 0;
    virtual NTSTATUS read(UCHAR* data, ULONG n, ULONG* used) = 0;
    // One stream packet: its header (the pin may set its times and flags)
    // and its data, FrameExtent bytes. By default write or read.
    virtual NTSTATUS packet(bool write, KSSTREAM_HEADER& header, UCHAR* data, ULONG* used) {
        return write ? this->write(data, header.FrameExtent, used) : read(data, header.FrameExtent, used);
    }
    // KSPROPERTY_AUDIO_POSITION; STATUS_INVALID_DEVICE_REQUEST where there is none.
    virtual NTSTATUS position(KSAUDIO_POSITION* out) = 0;
    // The miniport's stream as the property handlers' minor target (borrowed).
    virtual PUNKNOWN stream() = 0;
    // The port's position event: raised once the stream's byte position
    // (render: played, capture: captured) reaches e->position.
    // STATUS_NOT_FOUND for a pin without positions.
    virtual NTSTATUS add_position_event(EnabledEvent* e) {
        (void)e;
        return STATUS_NOT_FOUND;
    }
    // Returns once the event can no longer be raised by the pin.
    virtual void remove_position_event(EnabledEvent* e) { (void)e; }

protected:
    KsPin(ULONG pin, const KSDATAFORMAT* format)
        : pin_(pin), format_(reinterpret_cast<const UCHAR*>(format),
                             reinterpret_cast<const UCHAR*>(format) + format->FormatSize) {}
    void keep_format(const KSDATAFORMAT* f) {
        format_.assign(reinterpret_cast<const UCHAR*>(f), reinterpret_cast<const UCHAR*>(f) + f->FormatSize);
    }
    ULONG pin_;
    KSSTATE state_ = KSSTATE_STOP;
    std::vector<UCHAR> format_;
};

// What a port type offers the kernel-streaming dispatch.
struct KsPortSide {
    // The registered filter (valid while the port is held).
    virtual const PCFILTER_DESCRIPTOR* ks_filter() = 0;
    // The miniport with a reference, or nullptr once the registration ended.
    virtual IMiniport* ks_miniport() = 0;
    // A pin of the port type over the miniport's NewStream.
    virtual NTSTATUS ks_new_pin(IMiniport* miniport, ULONG pin, BOOLEAN capture, PKSDATAFORMAT format,
                                KsPin** out) = 0;
    // Takes an entry off the port's event list (what the miniport added
    // with AddEventToEventList); returns once no GenerateEventList raises it.
    virtual void ks_remove_event(PKSEVENT_ENTRY entry) = 0;
};

// The port (with a reference) registered under name on the device, and its
// kernel-streaming side; nullptr when none is.
IPortClassPort* find_registered_port(PDEVICE_OBJECT device, const std::u16string& name);

// The kernel-streaming requests of an adapter device (ks_dispatch.cpp).
NTSTATUS ks_create(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS ks_close(PIRP irp);
NTSTATUS ks_device_control(PIRP irp);

// The port types' pins (ks_wave_pin.cpp, ks_midi_pin.cpp).
NTSTATUS new_wave_pin(IPortWaveCyclic* port, IMiniportWaveCyclic* miniport, ULONG pin, BOOLEAN capture,
                      PKSDATAFORMAT format, KsPin** out);
NTSTATUS new_midi_pin(IMiniportMidi* miniport, ULONG pin, BOOLEAN capture, PKSDATAFORMAT format, KsPin** out);

// A pin's member of its stream's service group, and the lock the pin's
// service takes: the group may serve it from a DPC while the pin closes.
template <class Pin>
class PinSinkOf final : public IServiceSink, public PoolObject<PinSinkOf<Pin>> {
public:
    PinSinkOf() { KeInitializeSpinLock(&lock); }
    NTSTATUS QueryInterface(REFIID id, PVOID* out) override {
        if (!out) return STATUS_INVALID_PARAMETER;
        *out = (id == IID_IUnknown || id == IID_IServiceSink) ? static_cast<IServiceSink*>(this) : nullptr;
        if (!*out) return STATUS_INVALID_PARAMETER;
        AddRef();
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return this->add_ref(); }
    ULONG Release() override { return this->release(this); }
    void RequestService() override {
        SpinLockScope g(&lock);
        if (pin) pin->serve();
    }

    KSPIN_LOCK lock;
    Pin* pin = nullptr;  // nullptr once the pin closed
};

}  // namespace pc
