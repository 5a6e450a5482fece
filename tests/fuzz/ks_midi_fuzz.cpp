// Random music-format packets on a port-class MIDI filter's pins: render
// packets of random records, headers, times and sizes; capture reads of
// random sizes; state walks; pins opened and closed; a stream that takes
// few bytes at a time. Each step is {u8 what, u8 a, u8 b, u16 length, u8
// extra length, extra bytes}. Nothing may crash or be written past an
// output; the bytes the render stream took follow the packets' bytes in
// order (STOP may drop some); every capture packet is whole records within
// its data, their bytes following what the capture stream gave; the
// machine shuts down without a leak. (One kernel per input.)
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "../../platform/portcls/tests/ks_miniport.h"
#include "ks_adapter.h"
#include "kernel/io_interface.h"
#include "kernel/io_user.h"
#include "kernel/keboot.h"
#include "machine/registry.h"
#include "portcls/pc_control.h"

namespace {

using kernel::io::UserFile;


// What the streams moved.
struct Wire {
    std::atomic<ULONG> room{4};    // bytes a Write takes at most (the timer's DPC writes too)
    std::vector<UCHAR> taken;      // by the render stream
    std::vector<UCHAR> given;      // by the capture stream
    UCHAR next = 0;                // the capture stream's next byte
    ULONG pending = 0;             // capture bytes waiting
    int open = 0;
};

struct Stream final : kstest::RefCounted<IMiniportMidiStream> {
    Wire* wire;
    explicit Stream(Wire* w) : wire(w) { ++wire->open; }
    ~Stream() override { --wire->open; }
    NTSTATUS QueryInterface(REFIID id, PVOID* out) override {
        *out = id == IID_IUnknown || id == IID_IMiniportMidiStream ? this : nullptr;
        if (!*out) return STATUS_INVALID_PARAMETER;
        AddRef();
        return STATUS_SUCCESS;
    }
    NTSTATUS SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
    NTSTATUS SetState(KSSTATE) override { return STATUS_SUCCESS; }
    NTSTATUS Read(PVOID to, ULONG n, PULONG got) override {
        *got = n < wire->pending ? n : wire->pending;
        for (ULONG i = 0; i < *got; ++i) {
            static_cast<UCHAR*>(to)[i] = wire->next;
            wire->given.push_back(wire->next++);
        }
        wire->pending -= *got;
        return STATUS_SUCCESS;
    }
    NTSTATUS Write(PVOID from, ULONG n, PULONG wrote) override {
        const ULONG room = wire->room;
        *wrote = n < room ? n : room;
        wire->taken.insert(wire->taken.end(), static_cast<UCHAR*>(from), static_cast<UCHAR*>(from) + *wrote);
        return STATUS_SUCCESS;
    }
};

class Miniport final : public kstest::RefCounted<IMiniportMidi> {
public:
    explicit Miniport(Wire* wire) : wire_(wire) {
        range_.DataRange = {sizeof range_, 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, KSDATAFORMAT_SUBTYPE_MIDI,
                            KSDATAFORMAT_SPECIFIER_NONE};
        range_.Technology = KSMUSIC_TECHNOLOGY_PORT;
        range_.ChannelMask = 0xFFFF;
        ranges_[0] = &range_.DataRange;
        for (ULONG i = 0; i < 2; ++i) {
            PCPIN_DESCRIPTOR& p = pins_[i];
            p.MaxGlobalInstanceCount = p.MaxFilterInstanceCount = 1;
            p.KsPinDescriptor.DataRangesCount = 1;
            p.KsPinDescriptor.DataRanges = ranges_;
            p.KsPinDescriptor.DataFlow = i ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
            p.KsPinDescriptor.Communication = KSPIN_COMMUNICATION_SINK;
            p.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
        }
        filter_ = {PCFILTER_DESCRIPTOR_VERSION, nullptr, sizeof(PCPIN_DESCRIPTOR), 2, pins_, sizeof(PCNODE_DESCRIPTOR),
                   0, nullptr, 0, nullptr, 1, &KSCATEGORY_AUDIO};
    }
    NTSTATUS QueryInterface(REFIID id, PVOID* out) override {
        *out = id == IID_IUnknown || id == IID_IMiniport || id == IID_IMiniportMidi ? this : nullptr;
        if (!*out) return STATUS_INVALID_PARAMETER;
        AddRef();
        return STATUS_SUCCESS;
    }
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* d) override {
        *d = &filter_;
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTMIDI, PSERVICEGROUP* group) override {
        *group = nullptr;
        return STATUS_SUCCESS;
    }
    void Service() override {}
    NTSTATUS NewStream(IMiniportMidiStream** stream, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT,
                       PSERVICEGROUP* group) override {
        *group = nullptr;
        *stream = new Stream(wire_);
        return STATUS_SUCCESS;
    }

private:
    Wire* wire_;
    KSDATARANGE_MUSIC range_{};
    PKSDATARANGE ranges_[1];
    PCPIN_DESCRIPTOR pins_[2]{};
    PCFILTER_DESCRIPTOR filter_;
};

// The bytes of a packet's records; false when a record runs past the data.
bool parse_records(const std::vector<UCHAR>& d, std::vector<UCHAR>* bytes) {
    for (size_t pos = 0; d.size() - pos >= sizeof(KSMUSICFORMAT);) {
        KSMUSICFORMAT r;
        std::memcpy(&r, d.data() + pos, sizeof r);
        pos += sizeof r;
        if (r.ByteCount > d.size() - pos) return false;
        bytes->insert(bytes->end(), d.begin() + long(pos), d.begin() + long(pos + r.ByteCount));
        pos = std::min(d.size(), pos + ((size_t(r.ByteCount) + 3) & ~size_t(3)));
    }
    return true;
}

// Whether a is b with some bytes left out.
bool follows(const std::vector<UCHAR>& a, const std::vector<UCHAR>& b) {
    size_t j = 0;
    for (UCHAR x : a) {
        while (j < b.size() && b[j] != x) ++j;
        if (j++ >= b.size()) return false;
    }
    return true;
}

// One packet request; aborts when a byte past the output changed. The
// header and data after it come back.
std::vector<UCHAR> send(UserFile& f, ULONG code, const KSSTREAM_HEADER& h, const std::vector<UCHAR>& data,
                        ULONG out_len, NTSTATUS* st) {
    ksfuzz::GuardedOut out(out_len);
    out.fill(0, &h, sizeof h);
    out.fill(sizeof h, data.data(), data.size());
    std::vector<UCHAR> none;
    *st = ksfuzz::Control(f, code, none, out);
    out.check();
    return std::move(out).take();
}

void set_state(UserFile& f, KSSTATE s) {
    KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    kernel::io::UserIo io;
    io.code = IOCTL_KS_PROPERTY;
    io.in = reinterpret_cast<UCHAR*>(&p);
    io.in_length = sizeof p;
    io.out = reinterpret_cast<UCHAR*>(&s);
    io.out_length = sizeof s;
    ULONG_PTR info = 0;
    kernel::io::user_io(f, io, &info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ksfuzz::Adapter adapter = ksfuzz::StartAdapter();
    PDEVICE_OBJECT fdo = adapter.fdo;
    Wire wire;
    ksfuzz::AddPort(adapter, CLSID_PortMidi, new Miniport(&wire), u"Midi0");
    const std::u16string link = pc::subdevice_interfaces(fdo, u"Midi0").at(0);
    std::vector<UCHAR> offered;   // render bytes of the packets taken
    std::vector<UCHAR> received;  // capture bytes of the packets read
    {
        std::unique_ptr<UserFile> filter, pins[2];
        if (kernel::io::user_create_file(link, GENERIC_READ | GENERIC_WRITE, 0, FILE_SYNCHRONOUS_IO_NONALERT,
                                         &filter) != STATUS_SUCCESS)
            std::abort();
        KSDATAFORMAT format{};
        format.FormatSize = sizeof format;
        format.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
        format.SubFormat = KSDATAFORMAT_SUBTYPE_MIDI;
        format.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
        std::vector<UCHAR> f(sizeof format);
        std::memcpy(f.data(), &format, sizeof format);
        size_t at = 0;
        for (int steps = 0; at + 6 <= size && steps < 64; ++steps) {
            const uint8_t what = data[at], a = data[at + 1], b = data[at + 2];
            const ULONG length = ULONG(data[at + 3] | data[at + 4] << 8) % 6000;
            const size_t extra = std::min<size_t>(data[at + 5], size - at - 6);
            const std::vector<UCHAR> bytes(data + at + 6, data + at + 6 + extra);
            at += 6 + extra;
            auto& pin = pins[a & 1];
            switch (what % 6) {
                case 0:  // open (the pin of a & 1)
                    pin.reset();
                    kernel::io::user_create_file(link + kstest::pin_name(a & 1, f), GENERIC_READ | GENERIC_WRITE, 0,
                                                 FILE_SYNCHRONOUS_IO_NONALERT, &pin);
                    break;
                case 1:
                    if (pin) set_state(*pin, KSSTATE(b % 4));
                    break;
                case 2: {  // a render packet: records of the extra bytes, or the bytes as they are
                    if (!pin) break;
                    KSSTREAM_HEADER h{};
                    h.Size = sizeof h;
                    h.OptionsFlags = (b & 1) ? KSSTREAM_HEADER_OPTIONSF_TIMEVALID : 0;
                    h.PresentationTime.Time = LONGLONG(b >> 1) * 10000;
                    std::vector<UCHAR> records;
                    if (b & 0x80) {
                        records = bytes;
                    } else {
                        for (size_t i = 0; i < bytes.size();) {
                            const ULONG n = ULONG(std::min<size_t>(1 + bytes[i] % 7, bytes.size() - i));
                            const KSMUSICFORMAT r{ULONG(bytes[i] % 3), n};
                            const size_t base = records.size();
                            records.resize(base + sizeof r + ((n + 3) & ~3u), 0);
                            std::memcpy(records.data() + base, &r, sizeof r);
                            std::memcpy(records.data() + base + sizeof r, bytes.data() + i, n);
                            i += n;
                        }
                    }
                    std::vector<UCHAR> plain;
                    const bool valid = parse_records(records, &plain) && plain.size() <= 4096;
                    h.FrameExtent = ULONG(records.size());
                    const ULONG out_len = (what & 0x40) ? length : ULONG(sizeof h + records.size());
                    NTSTATUS st;
                    const auto out = send(*pin, IOCTL_KS_WRITE_STREAM, h, records, out_len, &st);
                    KSSTREAM_HEADER back{};
                    if (out.size() >= sizeof back) std::memcpy(&back, out.data(), sizeof back);
                    if (st == STATUS_SUCCESS && out_len == sizeof h + records.size()) {
                        if (back.DataUsed && (!valid || back.DataUsed != h.FrameExtent)) std::abort();
                        if (back.DataUsed) offered.insert(offered.end(), plain.begin(), plain.end());
                    }
                    break;
                }
                case 3: {  // a capture packet of `length` bytes
                    if (!pin) break;
                    KSSTREAM_HEADER h{};
                    h.Size = sizeof h;
                    h.FrameExtent = length > sizeof h ? ULONG(length - sizeof h) : 0;
                    NTSTATUS st;
                    const auto out = send(*pin, IOCTL_KS_READ_STREAM, h, {}, length, &st);
                    if (st != STATUS_SUCCESS) break;
                    KSSTREAM_HEADER back;
                    std::memcpy(&back, out.data(), sizeof back);
                    if (back.DataUsed > h.FrameExtent || back.DataUsed % 4) std::abort();
                    for (size_t i = 0; i < back.DataUsed;) {
                        KSMUSICFORMAT r;
                        if (back.DataUsed - i < sizeof r) std::abort();
                        std::memcpy(&r, out.data() + sizeof h + i, sizeof r);
                        i += sizeof r;
                        if (r.ByteCount == 0 || r.ByteCount > back.DataUsed - i) std::abort();
                        received.insert(received.end(), out.begin() + long(sizeof h + i),
                                        out.begin() + long(sizeof h + i + r.ByteCount));
                        i += (r.ByteCount + 3) & ~3u;
                    }
                    break;
                }
                case 4:  // the streams' shape
                    wire.room = b % 9;
                    wire.pending += a;
                    break;
                case 5:
                    pin.reset();
                    break;
            }
        }
    }
    if (wire.open != 0) std::abort();  // every stream went with its pin
    if (!follows(wire.taken, offered) || !follows(received, wire.given)) std::abort();
    ksfuzz::StopAdapter(adapter);
    return 0;
}
