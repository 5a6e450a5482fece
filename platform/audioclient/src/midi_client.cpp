#include "audioclient/midi_client.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/text.h"
#include "win32/device.h"
#include "win32/error.h"

namespace audioclient {
namespace {

constexpr ULONGLONG kMs = 10000;  // 100 ns units

[[noreturn]] void fail(const std::string& what, DWORD error = GetLastError()) { throw Error(what, error); }

template <class T>
void append(std::vector<UCHAR>& to, const T& v) {
    const size_t at = to.size();
    to.resize(at + sizeof v);
    std::memcpy(to.data() + at, &v, sizeof v);
}

// A property request: the bytes returned, or false with the Win32 error
// in *error.
bool try_property(HANDLE h, const std::vector<UCHAR>& in, void* out, DWORD out_len, DWORD* got, DWORD* error) {
    *got = 0;
    if (DeviceIoControl(h, IOCTL_KS_PROPERTY, const_cast<UCHAR*>(in.data()), DWORD(in.size()), out, out_len, got,
                        nullptr))
        return true;
    *error = GetLastError();
    return false;
}

DWORD property(HANDLE h, const std::vector<UCHAR>& in, void* out, DWORD out_len, const char* what) {
    DWORD got = 0, error = 0;
    if (!try_property(h, in, out, out_len, &got, &error)) fail(what, error);
    return got;
}

std::vector<UCHAR> pin_request(ULONG id, ULONG pin) {
    std::vector<UCHAR> in;
    append(in, KSP_PIN{{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}, pin, 0});
    return in;
}

template <class T>
T pin_value(HANDLE filter, ULONG id, ULONG pin, const char* what) {
    T v{};
    if (property(filter, pin_request(id, pin), &v, sizeof v, what) != sizeof v) fail(what, ERROR_INVALID_DATA);
    return v;
}

bool is_midi(const KSDATARANGE& r) {
    return r.MajorFormat == KSDATAFORMAT_TYPE_MUSIC && r.SubFormat == KSDATAFORMAT_SUBTYPE_MIDI;
}

// Whether one of the pin's data ranges is music/MIDI.
bool pin_takes_midi(HANDLE filter, ULONG pin) {
    std::vector<ULONGLONG> out(512);
    const DWORD got = property(filter, pin_request(KSPROPERTY_PIN_DATARANGES, pin), out.data(),
                               DWORD(out.size() * 8), "the data ranges");
    const auto* bytes = reinterpret_cast<const UCHAR*>(out.data());
    KSMULTIPLE_ITEM head;
    if (got < sizeof head) return false;
    std::memcpy(&head, bytes, sizeof head);
    size_t at = sizeof head;
    for (ULONG i = 0; i < head.Count && got - at >= sizeof(KSDATARANGE); ++i) {
        KSDATARANGE r;
        std::memcpy(&r, bytes + at, sizeof r);
        if (is_midi(r)) return true;
        if (r.FormatSize < sizeof r) return false;
        at += (size_t(r.FormatSize) + 7) & ~size_t(7);
        if (at > got) return false;
    }
    return false;
}

// The filter's streaming pin of the direction when it carries MIDI; false
// when it has none.
bool midi_pin(HANDLE filter, bool capture, ULONG* id) {
    const auto pins = pin_value<ULONG>(filter, KSPROPERTY_PIN_CTYPES, 0, "the pin count");
    const KSPIN_DATAFLOW flow = capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    for (ULONG i = 0; i < pins; ++i) {
        const auto comm = pin_value<KSPIN_COMMUNICATION>(filter, KSPROPERTY_PIN_COMMUNICATION, i, "communication");
        if (comm == KSPIN_COMMUNICATION_NONE || comm == KSPIN_COMMUNICATION_BRIDGE) continue;
        if (pin_value<KSPIN_DATAFLOW>(filter, KSPROPERTY_PIN_DATAFLOW, i, "data flow") != flow) continue;
        if (pin_takes_midi(filter, i)) {
            *id = i;
            return true;
        }
    }
    return false;
}

HANDLE open_filter(const std::u16string& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::vector<MidiEndpoint> list_midi_endpoints(bool capture) {
    std::vector<MidiEndpoint> out;
    for (const Endpoint& e : list_endpoints(capture)) {
        HANDLE filter = open_filter(e.path);
        if (!filter) continue;  // gone since it was listed
        ULONG pin = 0;
        bool midi = false;
        try {
            midi = midi_pin(filter, capture, &pin);
        } catch (const Error&) {
            // A filter that does not answer is no MIDI endpoint.
        }
        CloseHandle(filter);
        if (midi) out.push_back(MidiEndpoint{e.path, e.name, capture, pin});
    }
    return out;
}

MidiEndpoint find_midi_endpoint(bool capture, const std::string& name) {
    const std::vector<MidiEndpoint> all = list_midi_endpoints(capture);
    for (const MidiEndpoint& e : all)
        if (same_text(e.name, name)) return e;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 6) {
        const size_t i = std::stoul(name);
        if (i < all.size()) return all[i];
    }
    throw Error("no MIDI " + std::string(capture ? "input" : "output") + " '" + name + "'", ERROR_NOT_FOUND);
}

std::unique_ptr<MidiStream> MidiStream::open(const MidiEndpoint& endpoint) {
    std::unique_ptr<MidiStream> s(new MidiStream);
    s->capture_ = endpoint.capture;
    s->pin_id_ = endpoint.pin;
    s->filter_ = open_filter(endpoint.path);
    if (!s->filter_) fail("the filter " + base::to_utf8(endpoint.path));
    struct {
        KSPIN_CONNECT connect;
        KSDATAFORMAT format;
    } c{};
    c.connect.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
    c.connect.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
    c.connect.PinId = endpoint.pin;
    c.connect.PinToHandle = nullptr;
    c.connect.Priority = {KSPRIORITY_NORMAL, 1};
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

MidiStream::~MidiStream() {
    if (pin_) {
        try {
            set_state(KSSTATE_STOP);
        } catch (const Error&) {
            // The pin walks down to STOP at its close anyway.
        }
        CloseHandle(pin_);
    }
    if (filter_) CloseHandle(filter_);
}

void MidiStream::set_state(KSSTATE target) {
    std::vector<UCHAR> in;
    append(in, KSPROPERTY{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET});
    while (state_ != target) {
        KSSTATE next = static_cast<KSSTATE>(state_ < target ? state_ + 1 : state_ - 1);
        property(pin_, in, &next, sizeof next, "the MIDI pin state");
        state_ = next;
    }
}

KSSTATE MidiStream::state() {
    std::vector<UCHAR> in;
    append(in, KSPROPERTY{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET});
    KSSTATE s = KSSTATE_STOP;
    if (property(pin_, in, &s, sizeof s, "the MIDI pin state") != sizeof s)
        fail("the MIDI pin state", ERROR_INVALID_DATA);
    return s;
}

bool MidiStream::send(const std::vector<MidiEvent>& events, bool timed) {
    if (capture_) fail("a MIDI write on an input", ERROR_INVALID_FUNCTION);
    size_t total = 0;
    for (size_t i = 0; i < events.size(); ++i) {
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
        const uint64_t ms = (e.time - base + kMs / 2) / kMs;
        append(packet_, KSMUSICFORMAT{ULONG(ms - last), ULONG(e.bytes.size())});
        last = ms;
        packet_.insert(packet_.end(), e.bytes.begin(), e.bytes.end());
        packet_.resize((packet_.size() + 3) & ~size_t(3), 0);
    }
    h.FrameExtent = ULONG(packet_.size() - sizeof h);
    if (timed) {
        h.PresentationTime = {LONGLONG(base), 1, 1};
        h.OptionsFlags = KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
    }
    std::memcpy(packet_.data(), &h, sizeof h);
    DWORD got = 0;
    if (!DeviceIoControl(pin_, IOCTL_KS_WRITE_STREAM, nullptr, 0, packet_.data(), DWORD(packet_.size()), &got,
                         nullptr))
        fail("a MIDI packet");
    std::memcpy(&h, packet_.data(), sizeof h);
    if (h.DataUsed != 0 && h.DataUsed != h.FrameExtent) fail("a MIDI packet's byte count", ERROR_INVALID_DATA);
    return h.DataUsed == h.FrameExtent && (h.FrameExtent || events.empty());
}

bool MidiStream::write(const std::vector<MidiEvent>& events) { return send(events, true); }

bool MidiStream::write(const uint8_t* bytes, size_t n) { return send({MidiEvent{0, {bytes, bytes + n}}}, false); }

std::vector<MidiEvent> MidiStream::read(uint32_t max_bytes) {
    if (!capture_) fail("a MIDI read on an output", ERROR_INVALID_FUNCTION);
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
    if (h.DataUsed > max_bytes) fail("a MIDI packet's byte count", ERROR_INVALID_DATA);
    std::vector<MidiEvent> out;
    const UCHAR* data = packet_.data() + sizeof h;
    uint64_t t = (h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) && h.PresentationTime.Time > 0
                     ? uint64_t(h.PresentationTime.Time)
                     : 0;
    for (size_t at = 0; h.DataUsed - at >= sizeof(KSMUSICFORMAT);) {
        KSMUSICFORMAT r;
        std::memcpy(&r, data + at, sizeof r);
        at += sizeof r;
        if (r.ByteCount > h.DataUsed - at) fail("a MIDI record", ERROR_INVALID_DATA);
        t += uint64_t(r.TimeDeltaMs) * kMs;
        out.push_back(MidiEvent{t, {data + at, data + at + r.ByteCount}});
        at = std::min<size_t>(h.DataUsed, at + ((size_t(r.ByteCount) + 3) & ~size_t(3)));
    }
    return out;
}

}  // namespace audioclient
