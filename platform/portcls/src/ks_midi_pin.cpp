// The MIDI port's pin. Its packets carry music-format records (a
// KSMUSICFORMAT, its bytes, padding to 4 bytes); times are stream time, in
// 100 ns units the pin has spent in RUN since it left STOP (a pause holds
// the clock).
//
// Render: a packet is taken whole or not at all (DataUsed 0 when the pin's
// queue has no room for its bytes; the client offers it again). Its first
// record is due at the header's PresentationTime (TIMEVALID; without it at
// once), each further record TimeDeltaMs after the one before. Due bytes go
// to the stream's Write in order as far as the hardware takes them; a
// timer goes on with the rest. STOP drops what is queued.
//
// Capture: whenever the stream's service group is served, and on every
// client read, the port reads what the stream has into its own queue,
// stamped with the stream time it was read at, so the hardware FIFO never
// holds bytes for long; a full queue drops the oldest bytes. A read packet
// gets records of the queued bytes, PresentationTime the first record's
// time (TIMEVALID), each delta the milliseconds since the record before.
// STOP drops what is queued.
#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "kernel/ke.h"
#include "ks_objects.h"

namespace pc {
namespace {

class MidiPin;

using MidiSink = PinSinkOf<MidiPin>;

constexpr size_t kQueueBytes = 4096;
constexpr ULONGLONG kMs = 10000;          // 100 ns units
constexpr LONGLONG kRetry = 1 * 10000;    // the render timer while the FIFO is full

// Bytes with their stream time (render: when due; capture: when read).
struct Chunk {
    ULONGLONG at = 0;
    std::vector<UCHAR> bytes;
    size_t done = 0;  // bytes already written or handed out
};

class MidiPin final : public KsPin {
public:
    MidiPin(ULONG pin, PKSDATAFORMAT format, BOOLEAN capture) : KsPin(pin, format), capture_(capture) {
        KeInitializeTimer(&timer_);
    }

    NTSTATUS open(IMiniportMidi* miniport, PKSDATAFORMAT format) {
        sink_ = new MidiSink;
        if (!sink_) return STATUS_INSUFFICIENT_RESOURCES;
        KeInitializeDpc(&dpc_, &MidiPin::timer_dpc, sink_);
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
            // The timer's DPC finds no pin from here on; one still queued ends.
            KeCancelTimer(&timer_);
            KeFlushQueuedDpcs();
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
        const ULONGLONG now = KeQueryInterruptTime();
        if (state_ == KSSTATE_RUN && next != KSSTATE_RUN) held_ += now - run_from_;
        if (next == KSSTATE_RUN) run_from_ = now;
        state_ = next;
        if (next == KSSTATE_STOP) {
            queue_.clear();
            queued_ = 0;
            held_ = 0;
        }
        if (next == KSSTATE_RUN && !capture_) drain();
        if (next != KSSTATE_RUN) KeCancelTimer(&timer_);
        return STATUS_SUCCESS;
    }
    NTSTATUS set_format(PKSDATAFORMAT format) override {
        const NTSTATUS st = stream_->SetFormat(format);
        if (NT_SUCCESS(st)) keep_format(format);
        return st;
    }

    // A packet's data under a header without a time: due at once.
    NTSTATUS write(const UCHAR* data, ULONG n, ULONG* used) override {
        KSSTREAM_HEADER h{};
        h.Size = sizeof h;
        h.FrameExtent = n;
        return packet(true, h, const_cast<UCHAR*>(data), used);
    }
    NTSTATUS read(UCHAR* data, ULONG n, ULONG* used) override {
        KSSTREAM_HEADER h{};
        h.Size = sizeof h;
        h.FrameExtent = n;
        return packet(false, h, data, used);
    }

    NTSTATUS packet(bool write, KSSTREAM_HEADER& h, UCHAR* data, ULONG* used) override {
        *used = 0;
        if (write == bool(capture_)) return STATUS_INVALID_DEVICE_REQUEST;
        return write ? take_packet(h, data, used) : give_packet(h, data, used);
    }

    NTSTATUS position(KSAUDIO_POSITION*) override { return STATUS_INVALID_DEVICE_REQUEST; }
    PUNKNOWN stream() override { return stream_; }

    // Capture: reads what the stream has (sink lock held).
    void serve() {
        if (!capture_ || state_ != KSSTATE_RUN) return;
        UCHAR chunk[64];
        for (int rounds = 0; rounds < 64; ++rounds) {
            ULONG got = 0;
            if (!NT_SUCCESS(stream_->Read(chunk, sizeof chunk, &got)) || !got) break;
            got = std::min<ULONG>(got, sizeof chunk);
            const ULONGLONG at = now();
            if (queue_.empty() || queue_.back().at / kMs != at / kMs) queue_.push_back(Chunk{at, {}, 0});
            queue_.back().bytes.insert(queue_.back().bytes.end(), chunk, chunk + got);
            queued_ += got;
            drop_oldest();
            if (got < sizeof chunk) break;
        }
    }

    // Render: writes what is due (sink lock held); the timer goes on with
    // the rest.
    void drain() {
        if (capture_ || state_ != KSSTATE_RUN) return;
        const ULONGLONG t = now();
        while (!queue_.empty() && queue_.front().at <= t) {
            Chunk& c = queue_.front();
            ULONG wrote = 0;
            const ULONG left = ULONG(c.bytes.size() - c.done);
            if (!NT_SUCCESS(stream_->Write(c.bytes.data() + c.done, left, &wrote))) wrote = 0;
            wrote = std::min(wrote, left);
            c.done += wrote;
            queued_ -= wrote;
            if (c.done < c.bytes.size()) break;  // the FIFO is full
            queue_.pop_front();
        }
        if (queue_.empty()) return;
        const ULONGLONG due = queue_.front().at;
        LARGE_INTEGER wait;
        wait.QuadPart = -(due > t ? LONGLONG(std::min<ULONGLONG>(due - t, 1000 * kMs)) : kRetry);
        KeSetTimer(&timer_, wait, &dpc_);
    }

private:
    // The stream time (sink lock held).
    ULONGLONG now() const { return held_ + (state_ == KSSTATE_RUN ? KeQueryInterruptTime() - run_from_ : 0); }

    void drop_oldest() {
        while (queued_ > kQueueBytes) {
            Chunk& c = queue_.front();
            const size_t drop = std::min(c.bytes.size() - c.done, queued_ - kQueueBytes);
            c.done += drop;
            queued_ -= drop;
            if (c.done == c.bytes.size()) queue_.pop_front();
        }
    }

    static void timer_dpc(PKDPC, PVOID context, PVOID, PVOID) {
        auto* sink = static_cast<MidiSink*>(context);
        SpinLockScope g(&sink->lock);
        if (sink->pin) sink->pin->drain();
    }

    // A render packet: every record checked before any is queued.
    NTSTATUS take_packet(const KSSTREAM_HEADER& h, const UCHAR* data, ULONG* used) {
        const ULONG n = h.FrameExtent;
        std::vector<Chunk> records;
        size_t bytes = 0;
        ULONGLONG at = 0;  // from the packet's time
        for (size_t pos = 0; n - pos >= sizeof(KSMUSICFORMAT);) {
            KSMUSICFORMAT r;
            std::memcpy(&r, data + pos, sizeof r);
            pos += sizeof r;
            if (r.ByteCount > n - pos) return STATUS_INVALID_PARAMETER;
            at += ULONGLONG(r.TimeDeltaMs) * kMs;
            if (r.ByteCount) records.push_back(Chunk{at, {data + pos, data + pos + r.ByteCount}, 0});
            bytes += r.ByteCount;
            pos += (size_t(r.ByteCount) + 3) & ~size_t(3);
            if (pos > n) pos = n;
        }
        if (bytes > kQueueBytes) return STATUS_INVALID_PARAMETER;
        SpinLockScope g(&sink_->lock);
        if (state_ != KSSTATE_PAUSE && state_ != KSSTATE_RUN) return STATUS_SUCCESS;
        if (queued_ + bytes > kQueueBytes) {
            drain();
            if (queued_ + bytes > kQueueBytes) return STATUS_SUCCESS;
        }
        const ULONGLONG base = !(h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) ? now()
                               : h.PresentationTime.Time > 0                          ? ULONGLONG(h.PresentationTime.Time)
                                                                                      : 0;
        for (Chunk& c : records) {
            c.at += base;
            // Due times never run backwards: the bytes keep their order.
            if (!queue_.empty() && c.at < queue_.back().at) c.at = queue_.back().at;
            queue_.push_back(std::move(c));
        }
        queued_ += bytes;
        *used = n;
        drain();
        return STATUS_SUCCESS;
    }

    // A capture packet: whole records of what is queued.
    NTSTATUS give_packet(KSSTREAM_HEADER& h, UCHAR* data, ULONG* used) {
        const ULONG n = h.FrameExtent;
        SpinLockScope g(&sink_->lock);
        serve();
        size_t pos = 0;
        ULONGLONG base = 0, last_ms = 0;
        while (!queue_.empty() && n - pos >= sizeof(KSMUSICFORMAT) + 4) {
            Chunk& c = queue_.front();
            const size_t room = (n - pos - sizeof(KSMUSICFORMAT)) & ~size_t(3);
            const size_t take = std::min(c.bytes.size() - c.done, room);
            if (!pos) {
                base = c.at;
                h.PresentationTime = {LONGLONG(base), 1, 1};
                h.OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
            }
            // Deltas of whole milliseconds since the first record: they add
            // up to each record's time rounded down, so the next packet's
            // time is never earlier.
            const ULONGLONG ms = (c.at - base) / kMs;
            const KSMUSICFORMAT r{ULONG(ms - last_ms), ULONG(take)};
            last_ms = ms;
            std::memcpy(data + pos, &r, sizeof r);
            pos += sizeof r;
            std::memcpy(data + pos, c.bytes.data() + c.done, take);
            const size_t padded = (take + 3) & ~size_t(3);
            std::memset(data + pos + take, 0, padded - take);
            pos += padded;
            c.done += take;
            queued_ -= take;
            if (c.done == c.bytes.size()) queue_.pop_front();
        }
        *used = ULONG(pos);
        return STATUS_SUCCESS;
    }

    BOOLEAN capture_;
    PMINIPORTMIDISTREAM stream_ = nullptr;
    PSERVICEGROUP group_ = nullptr;
    MidiSink* sink_ = nullptr;
    bool member_ = false;
    KTIMER timer_;
    KDPC dpc_;
    ULONGLONG run_from_ = 0;  // interrupt time of the last RUN
    ULONGLONG held_ = 0;      // stream time before it
    std::deque<Chunk> queue_;
    size_t queued_ = 0;  // bytes in queue_ not yet done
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
