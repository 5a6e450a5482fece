// The wave-cyclic port's pin: render data goes into the miniport's cyclic
// buffer ahead of its position, capture data comes out behind it. The
// position is followed in 64 bits from the stream's byte position in the
// buffer, on every request and every service the miniport asks for.
#include <algorithm>
#include <vector>

#include "ks_objects.h"

namespace pc {
namespace {

class WavePin;

using PinSink = PinSinkOf<WavePin>;

class WavePin final : public KsPin {
public:
    WavePin(ULONG pin, PKSDATAFORMAT format, BOOLEAN capture) : KsPin(pin, format), capture_(capture) {}

    NTSTATUS open(IPortWaveCyclic* port, IMiniportWaveCyclic* miniport, PKSDATAFORMAT format) {
        sink_ = new PinSink;
        if (!sink_) return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS st = miniport->NewStream(&stream_, nullptr, NonPagedPool, pin_, capture_, format, &dma_, &group_);
        if (!NT_SUCCESS(st)) {
            stream_ = nullptr;
            dma_ = nullptr;
            group_ = nullptr;
            return st;
        }
        if (!stream_ || !dma_ || !dma_->SystemAddress() || !dma_->BufferSize()) return STATUS_UNSUCCESSFUL;
        port_ = port;
        port_->AddRef();
        size_ = dma_->BufferSize();
        ULONG frame = 0;
        stream_->SetNotificationFreq(10, &frame);
        if (!capture_) stream_->Silence(dma_->SystemAddress(), size_);
        sink_->pin = this;
        if (group_) {
            st = group_->AddMember(sink_);
            if (!NT_SUCCESS(st)) return st;
            member_ = true;
        }
        restart();
        return STATUS_SUCCESS;
    }

    ~WavePin() override {
        while (stream_ && state_ != KSSTATE_STOP && NT_SUCCESS(set_state(static_cast<KSSTATE>(state_ - 1)))) {
        }
        if (sink_) {
            {
                SpinLockScope g(&sink_->lock);  // waits for a service running now
                sink_->pin = nullptr;
            }
            if (member_) group_->RemoveMember(sink_);
            sink_->Release();
        }
        if (stream_) stream_->Release();
        if (dma_) dma_->Release();
        if (group_) group_->Release();
        if (port_) port_->Release();
    }

    NTSTATUS set_state(KSSTATE next) override {
        const NTSTATUS st = stream_->SetState(next);
        if (!NT_SUCCESS(st)) return st;
        SpinLockScope g(&sink_->lock);
        state_ = next;
        // A stopped stream starts again at the buffer's beginning.
        if (next == KSSTATE_STOP) {
            if (!capture_) stream_->Silence(dma_->SystemAddress(), size_);
            restart();
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS set_format(PKSDATAFORMAT format) override {
        const NTSTATUS st = stream_->SetFormat(format);
        if (NT_SUCCESS(st)) keep_format(format);
        return st;
    }

    NTSTATUS write(const UCHAR* data, ULONG n, ULONG* used) override {
        *used = 0;
        if (capture_) return STATUS_INVALID_DEVICE_REQUEST;
        SpinLockScope g(&sink_->lock);
        follow();
        const ULONGLONG pending = client_ - played_;
        const ULONG take = static_cast<ULONG>(std::min<ULONGLONG>(n, size_ - pending));
        copy(client_, const_cast<UCHAR*>(data), take, true);
        client_ += take;
        if (silenced_ < client_) silenced_ = client_;
        *used = take;
        return STATUS_SUCCESS;
    }

    NTSTATUS read(UCHAR* data, ULONG n, ULONG* used) override {
        *used = 0;
        if (!capture_) return STATUS_INVALID_DEVICE_REQUEST;
        SpinLockScope g(&sink_->lock);
        follow();
        const ULONGLONG ready = played_ - client_;
        const ULONG take = static_cast<ULONG>(std::min<ULONGLONG>(n, ready));
        copy(client_, data, take, false);
        client_ += take;
        *used = take;
        return STATUS_SUCCESS;
    }

    NTSTATUS position(KSAUDIO_POSITION* out) override {
        SpinLockScope g(&sink_->lock);
        follow();
        // Render: played and written; capture: read by the client and captured.
        out->PlayOffset = capture_ ? client_ : played_;
        out->WriteOffset = capture_ ? played_ : client_;
        return STATUS_SUCCESS;
    }

    PUNKNOWN stream() override { return stream_; }

    NTSTATUS add_position_event(EnabledEvent* e) override {
        SpinLockScope g(&sink_->lock);
        if (std::find(positions_.begin(), positions_.end(), e) == positions_.end()) positions_.push_back(e);
        raise_positions();  // one already passed is raised at once
        return STATUS_SUCCESS;
    }

    void remove_position_event(EnabledEvent* e) override {
        SpinLockScope g(&sink_->lock);
        std::erase(positions_, e);
    }

    // The stream's position moved (sink lock held).
    void serve() { follow(); }

private:
    void restart() {
        ULONG pos = 0;
        last_ = NT_SUCCESS(stream_->GetPosition(&pos)) && pos < size_ ? pos : 0;
        played_ = client_ = 0;
        silenced_ = size_;
    }

    // Moves the 64-bit position on by what the stream moved since the last
    // look (sink lock held); render data not written in time is silence,
    // capture data not read in time is lost.
    void follow() {
        ULONG pos = 0;
        if (!NT_SUCCESS(stream_->GetPosition(&pos)) || pos >= size_) return;
        played_ += (pos + size_ - last_) % size_;
        last_ = pos;
        raise_positions();
        if (capture_) {
            if (played_ - client_ > size_) client_ = played_ - size_;
            return;
        }
        if (client_ < played_) client_ = played_;
        // What plays after the client's data until the buffer comes round
        // again must be silence, not what was there a buffer ago.
        const ULONGLONG end = played_ + size_;
        ULONGLONG from = std::max(silenced_, client_);
        while (from < end) {
            const ULONG at = static_cast<ULONG>(from % size_);
            const ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(end - from, size_ - at));
            stream_->Silence(static_cast<UCHAR*>(dma_->SystemAddress()) + at, n);
            from += n;
        }
        silenced_ = end;
    }

    // Position events the stream's position reached (sink lock held).
    void raise_positions() {
        for (EnabledEvent* e : positions_)
            if (!e->fired && played_ >= e->position) {
                e->fired = true;
                KeSetEvent(e->event, IO_NO_INCREMENT, FALSE);
            }
    }

    // Copies between the client's bytes and the buffer at stream offset at, across the wrap.
    void copy(ULONGLONG at, UCHAR* data, ULONG n, bool to_buffer) {
        auto* base = static_cast<UCHAR*>(dma_->SystemAddress());
        while (n) {
            const ULONG off = static_cast<ULONG>(at % size_);
            const ULONG part = std::min(n, size_ - off);
            if (to_buffer)
                dma_->CopyTo(base + off, data, part);
            else
                dma_->CopyFrom(data, base + off, part);
            data += part;
            at += part;
            n -= part;
        }
    }

    BOOLEAN capture_;
    IPortWaveCyclic* port_ = nullptr;
    PMINIPORTWAVECYCLICSTREAM stream_ = nullptr;
    PDMACHANNEL dma_ = nullptr;
    PSERVICEGROUP group_ = nullptr;
    PinSink* sink_ = nullptr;
    bool member_ = false;
    ULONG size_ = 0;        // the cyclic buffer's bytes in use
    ULONG last_ = 0;        // the stream's position at the last look
    ULONGLONG played_ = 0;  // bytes the stream moved since the last STOP
    ULONGLONG client_ = 0;  // render: bytes written; capture: bytes read
    ULONGLONG silenced_ = 0;  // render: the buffer is silence or data up to here
    std::vector<EnabledEvent*> positions_;  // the position events enabled (sink lock)
};

}  // namespace

NTSTATUS new_wave_pin(IPortWaveCyclic* port, IMiniportWaveCyclic* miniport, ULONG pin, BOOLEAN capture,
                      PKSDATAFORMAT format, KsPin** out) {
    auto* p = new (std::nothrow) WavePin(pin, format, capture);
    if (!p) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS st = p->open(port, miniport, format);
    if (!NT_SUCCESS(st)) {
        delete p;
        return st;
    }
    *out = p;
    return STATUS_SUCCESS;
}

}  // namespace pc
