/*
 * Finds MIDI pins and exchanges timed MIDI bytes with them. Listing reuses the wave client's
 * endpoint list and keeps the filters with a pin that offers music/MIDI; open then connects to the
 * pin id found there. Both write overloads end in send, which packs events into records with
 * millisecond deltas, and read unpacks such records into absolute times. Both directions build
 * their packet in packet_, so calls on one MidiStream must not overlap.
 */
#include "audioclient/midi_client.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "win32/device.h"
#include "win32/error.h"

#include "ks_pin.h"

namespace audioclient {
namespace {

constexpr ULONGLONG kMs = 10000;  // 100 ns units

using ks::append;
using ks::fail;
using ks::pin_request;
using ks::property;

bool is_midi(const KSDATARANGE& r) {
    return r.MajorFormat == KSDATAFORMAT_TYPE_MUSIC && r.SubFormat == KSDATAFORMAT_SUBTYPE_MIDI;
}

// Whether one of the pin's data ranges is music/MIDI.
bool pin_takes_midi(HANDLE filter, ULONG pin) {
    // Room for 512 * 8 = 4096 bytes, in ULONGLONGs for alignment.
    std::vector<ULONGLONG> out(512);
    const DWORD got = property(filter, pin_request(KSPROPERTY_PIN_DATARANGES, pin), out.data(),
                               DWORD(out.size() * 8), "the data ranges");
    const auto* bytes = reinterpret_cast<const UCHAR*>(out.data());
    KSMULTIPLE_ITEM head;
    if (got < sizeof head) return false;
    std::memcpy(&head, bytes, sizeof head);
    size_t at = sizeof head;
    // at never passes got, so the unsigned subtraction cannot wrap; the check at the end of the
    // loop keeps it so. Count alone is not relied on.
    for (ULONG i = 0; i < head.Count && got - at >= sizeof(KSDATARANGE); ++i) {
        KSDATARANGE r;
        std::memcpy(&r, bytes + at, sizeof r);
        if (is_midi(r)) return true;
        // A FormatSize of 0 would otherwise leave at in place and read the same range again.
        if (r.FormatSize < sizeof r) return false;
        // Ranges start on 8-byte boundaries: one of 82 bytes is followed by the next at 88.
        at += (size_t(r.FormatSize) + 7) & ~size_t(7);
        if (at > got) return false;
    }
    return false;
}

// The filter's streaming pin of the direction when it carries MIDI; false
// when it has none.
bool midi_pin(HANDLE filter, bool capture, ULONG* id) {
    return ks::streaming_pin(filter, capture, [filter](ULONG i) { return pin_takes_midi(filter, i); }, id);
}

}  // namespace

std::vector<MidiEndpoint> list_midi_endpoints(bool capture) {
    std::vector<MidiEndpoint> out;
    for (const Endpoint& e : list_endpoints(capture)) {
        HANDLE filter = ks::open_filter(e.path);
        if (!filter) continue;  // gone since it was listed
        ULONG pin = 0;
        bool midi = false;
        try {
            midi = midi_pin(filter, capture, &pin);
        } catch (const Error&) {
            // A filter that does not answer is no MIDI endpoint.
        }
        // The filter is open only for the probe. What is kept is its path and pin id, and
        // MidiStream::open opens it again.
        CloseHandle(filter);
        if (midi) out.push_back(MidiEndpoint{e.path, e.name, capture, pin});
    }
    return out;
}

MidiEndpoint find_midi_endpoint(bool capture, const std::string& name) {
    const std::vector<MidiEndpoint> all = list_midi_endpoints(capture);
    if (const MidiEndpoint* e = ks::pick(all, name)) return *e;
    throw Error("no MIDI " + std::string(capture ? "input" : "output") + " '" + name + "'", ERROR_NOT_FOUND);
}

std::unique_ptr<MidiStream> MidiStream::open(const MidiEndpoint& endpoint) {
    std::unique_ptr<MidiStream> s(new MidiStream);
    s->capture_ = endpoint.capture;
    s->pin_id_ = endpoint.pin;
    s->filter_ = ks::open_filter(endpoint.path);
    if (!s->filter_) fail("the filter " + base::to_utf8(endpoint.path));
    // KsCreatePin reads the format right behind the connection; the static_assert below makes sure
    // no padding separates or follows them.
    struct {
        KSPIN_CONNECT connect;
        KSDATAFORMAT format;
    } c{};
    c.connect = ks::streaming_connect(endpoint.pin);
    c.format.FormatSize = sizeof c.format;
    c.format.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
    c.format.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
    c.format.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    static_assert(sizeof c == sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT));
    const DWORD error = KsCreatePin(s->filter_, &c.connect, GENERIC_READ | GENERIC_WRITE, &s->pin_);
    if (error != ERROR_SUCCESS) {
        s->pin_ = nullptr;
        fail("the MIDI pin", error);
    }
    return s;
}

MidiStream::~MidiStream() { ks::close_stream(pin_, filter_, &state_, "the MIDI pin state"); }

void MidiStream::set_state(KSSTATE target) { ks::walk_state(pin_, &state_, target, "the MIDI pin state"); }

KSSTATE MidiStream::state() { return ks::pin_state(pin_, "the MIDI pin state"); }

// Checks and packs all events before sending anything, so a bad list throws without reaching the
// pin. timed decides whether the header carries the first event's time.
bool MidiStream::send(const std::vector<MidiEvent>& events, bool timed) {
    if (capture_) fail("a MIDI write on an input", ERROR_INVALID_FUNCTION);
    size_t total = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        // Counts MIDI bytes only; record headers and padding come on top of the limit.
        total += events[i].bytes.size();
        if (i && events[i].time < events[i - 1].time) fail("MIDI events out of time order", ERROR_INVALID_PARAMETER);
    }
    if (total > kMaxPacketBytes) fail("a MIDI packet of " + std::to_string(total) + " bytes", ERROR_INVALID_PARAMETER);
    KSSTREAM_HEADER h{};
    h.Size = sizeof h;
    packet_.assign(sizeof h, 0);
    // Deltas from rounded offsets to the first event: each event keeps its
    // own millisecond.
    const uint64_t base = events.empty() ? 0 : events.front().time;
    uint64_t last = 0;
    for (const MidiEvent& e : events) {
        // Events at 0, 14000 and 28000 units round to 0, 1 and 3 ms, giving deltas 0, 1 and 2.
        // Rounding each gap by itself would give 1 and 1, and the error would grow along the
        // packet.
        const uint64_t ms = (e.time - base + kMs / 2) / kMs;
        append(packet_, KSMUSICFORMAT{ULONG(ms - last), ULONG(e.bytes.size())});
        last = ms;
        packet_.insert(packet_.end(), e.bytes.begin(), e.bytes.end());
        // A 3-byte message gets one zero byte after it, while its ByteCount stays 3.
        packet_.resize((packet_.size() + 3) & ~size_t(3), 0);
    }
    h.FrameExtent = ULONG(packet_.size() - sizeof h);
    if (timed) {
        h.PresentationTime = {LONGLONG(base), 1, 1};
        h.OptionsFlags = KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
    }
    // Written last, over the space reserved at the front, because FrameExtent is known only once
    // all records are packed.
    std::memcpy(packet_.data(), &h, sizeof h);
    DWORD got = 0;
    if (!DeviceIoControl(pin_, IOCTL_KS_WRITE_STREAM, nullptr, 0, packet_.data(), DWORD(packet_.size()), &got,
                         nullptr))
        fail("a MIDI packet");
    std::memcpy(&h, packet_.data(), sizeof h);
    // Zero means refused and the full extent means taken. Anything between breaks the
    // all-or-nothing rule, and offering the events again would then repeat some.
    if (h.DataUsed != 0 && h.DataUsed != h.FrameExtent) fail("a MIDI packet's byte count", ERROR_INVALID_DATA);
    return h.DataUsed == h.FrameExtent && (h.FrameExtent || events.empty());
}

bool MidiStream::write(const std::vector<MidiEvent>& events) { return send(events, true); }

// One event without a valid time in the header; its 0 is a filler and not a stream time.
bool MidiStream::write(const uint8_t* bytes, size_t n) { return send({MidiEvent{0, {bytes, bytes + n}}}, false); }

std::vector<MidiEvent> MidiStream::read(uint32_t max_bytes) {
    if (!capture_) fail("a MIDI read on an output", ERROR_INVALID_FUNCTION);
    // The minimum of 12 holds an 8-byte record header and 4 bytes of data; the maximum is 4 * 4096
    // = 16384.
    if (max_bytes < sizeof(KSMUSICFORMAT) + 4 || max_bytes > kMaxPacketBytes * 4)
        fail("a MIDI read of " + std::to_string(max_bytes) + " bytes", ERROR_INVALID_PARAMETER);
    KSSTREAM_HEADER h{};
    h.Size = sizeof h;
    h.FrameExtent = max_bytes;
    packet_.assign(sizeof h + max_bytes, 0);
    std::memcpy(packet_.data(), &h, sizeof h);
    DWORD got = 0;
    if (!DeviceIoControl(pin_, IOCTL_KS_READ_STREAM, nullptr, 0, packet_.data(), DWORD(packet_.size()), &got,
                         nullptr))
        fail("a MIDI capture packet");
    std::memcpy(&h, packet_.data(), sizeof h);
    // The parsing below trusts DataUsed as its end, so it must lie inside the buffer first.
    if (h.DataUsed > max_bytes) fail("a MIDI packet's byte count", ERROR_INVALID_DATA);
    std::vector<MidiEvent> out;
    const UCHAR* data = packet_.data() + sizeof h;
    // Without a valid positive time the events count from 0, and only their distances mean
    // anything.
    uint64_t t = (h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) && h.PresentationTime.Time > 0
                     ? uint64_t(h.PresentationTime.Time)
                     : 0;
    for (size_t at = 0; h.DataUsed - at >= sizeof(KSMUSICFORMAT);) {
        KSMUSICFORMAT r;
        std::memcpy(&r, data + at, sizeof r);
        at += sizeof r;
        // ByteCount is compared with what is left after the record header, before any of the bytes
        // are copied.
        if (r.ByteCount > h.DataUsed - at) fail("a MIDI record", ERROR_INVALID_DATA);
        // Each delta adds to the time before it: a start of 50000 with deltas 0 and 2 gives 50000
        // and 70000.
        t += uint64_t(r.TimeDeltaMs) * kMs;
        out.push_back(MidiEvent{t, {data + at, data + at + r.ByteCount}});
        // The last record may come without padding. With DataUsed 11, one 3-byte record would move
        // at to 12; min holds it at 11, so the loop's subtraction gives 0 and does not wrap.
        at = std::min<size_t>(h.DataUsed, at + ((size_t(r.ByteCount) + 3) & ~size_t(3)));
    }
    return out;
}

}  // namespace audioclient
