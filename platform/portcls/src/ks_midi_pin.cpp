// The MIDI port's pin. Render bytes go to the stream's Write as the
// client sends them (the stream takes what its hardware accepts; the
// client offers the rest again). Capture: whenever the stream's service
// group is served, and on every client read, the port reads what the
// stream has into its own queue, so the hardware FIFO never holds bytes
// for long; a full queue drops the oldest bytes.
#include <algorithm>
#include <deque>

#include "ks_objects.h"

namespace pc {
namespace {

class MidiPin;

using MidiSink = PinSinkOf<MidiPin>;

constexpr size_t kQueueBytes = 4096;

class MidiPin final : public KsPin {
public:
    MidiPin(ULONG pin, PKSDATAFORMAT format, BOOLEAN capture) : KsPin(pin, format), capture_(capture) {}

    NTSTATUS open(IMiniportMidi* miniport, PKSDATAFORMAT format) {
        sink_ = new MidiSink;
        if (!sink_) return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS st = miniport->NewStream(&stream_, nullptr, NonPagedPool, pin_, capture_, format, &group_);
        if (!NT_SUCCESS(st)) {
            stream_ = nullptr;
            group_ = nullptr;
            return st;
        }
        if (!stream_) return STATUS_UNSUCCESSFUL;
        sink_->pin = this;
        if (group_) {
            st = group_->AddMember(sink_);
            if (!NT_SUCCESS(st)) return st;
            member_ = true;
        }
        return STATUS_SUCCESS;
    }

    ~MidiPin() override {
        while (stream_ && state_ != KSSTATE_STOP && NT_SUCCESS(set_state(static_cast<KSSTATE>(state_ - 1)))) {
        }
        if (sink_) {
            {
                SpinLockScope g(&sink_->lock);
                sink_->pin = nullptr;
            }
            if (member_) group_->RemoveMember(sink_);
            sink_->Release();
        }
        if (stream_) stream_->Release();
        if (group_) group_->Release();
    }

    NTSTATUS set_state(KSSTATE next) override {
        const NTSTATUS st = stream_->SetState(next);
        if (!NT_SUCCESS(st)) return st;
        SpinLockScope g(&sink_->lock);
        state_ = next;
        if (next != KSSTATE_RUN) queue_.clear();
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
        if (state_ != KSSTATE_RUN) return STATUS_SUCCESS;
        ULONG written = 0;
        const NTSTATUS st = stream_->Write(const_cast<UCHAR*>(data), n, &written);
        *used = std::min(written, n);
        return st;
    }

    NTSTATUS read(UCHAR* data, ULONG n, ULONG* used) override {
        *used = 0;
        if (!capture_) return STATUS_INVALID_DEVICE_REQUEST;
        SpinLockScope g(&sink_->lock);
        serve();
        const ULONG take = static_cast<ULONG>(std::min<size_t>(n, queue_.size()));
        std::copy_n(queue_.begin(), take, data);
        queue_.erase(queue_.begin(), queue_.begin() + take);
        *used = take;
        return STATUS_SUCCESS;
    }

    NTSTATUS position(KSAUDIO_POSITION*) override { return STATUS_INVALID_DEVICE_REQUEST; }
    PUNKNOWN stream() override { return stream_; }

    // Reads what the stream has (sink lock held).
    void serve() {
        if (!capture_ || state_ != KSSTATE_RUN) return;
        UCHAR chunk[64];
        for (int rounds = 0; rounds < 64; ++rounds) {
            ULONG got = 0;
            if (!NT_SUCCESS(stream_->Read(chunk, sizeof chunk, &got)) || !got) break;
            got = std::min<ULONG>(got, sizeof chunk);
            queue_.insert(queue_.end(), chunk, chunk + got);
            if (queue_.size() > kQueueBytes) queue_.erase(queue_.begin(), queue_.end() - kQueueBytes);
            if (got < sizeof chunk) break;
        }
    }

private:
    BOOLEAN capture_;
    PMINIPORTMIDISTREAM stream_ = nullptr;
    PSERVICEGROUP group_ = nullptr;
    MidiSink* sink_ = nullptr;
    bool member_ = false;
    std::deque<UCHAR> queue_;
};

}  // namespace

NTSTATUS new_midi_pin(IMiniportMidi* miniport, ULONG pin, BOOLEAN capture, PKSDATAFORMAT format, KsPin** out) {
    auto* p = new (std::nothrow) MidiPin(pin, format, capture);
    if (!p) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS st = p->open(miniport, format);
    if (!NT_SUCCESS(st)) {
        delete p;
        return st;
    }
    *out = p;
    return STATUS_SUCCESS;
}

}  // namespace pc
