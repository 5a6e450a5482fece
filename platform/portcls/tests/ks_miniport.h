// A small wave-cyclic miniport for the port class's kernel-streaming
// path: a render pin, a bridge pin and a capture pin, one volume node with
// a property handler, streams whose position the test moves, a cyclic
// buffer in an in-memory DMA channel. Also used by the fuzz target.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "portcls/portcls.h"

namespace kstest {

// Plays a sound device for the port class entirely in memory. The port calls Init, reads the
// filter description and opens streams through NewStream, which hands out a MemoryDma, a service
// group and a Stream. Streams report into the StreamLog given to the miniport, where the test also
// sets the position they answer. Property and event requests reach free functions through
// kVolumeTable and use g_volume and g_events, which all miniports share. Init has to run before an
// event is added, because it sets the port that the event handler uses.
template <class Interface>
struct RefCounted : Interface {
    LONG refs = 1;
    // Release deletes through this base, so the destructor has to be virtual for the derived one
    // to run; Stream's lowers the open count.
    virtual ~RefCounted() = default;
    ULONG AddRef() override { return ULONG(InterlockedIncrement(&refs)); }
    ULONG Release() override {
        const LONG r = InterlockedDecrement(&refs);
        if (!r) delete this;
        return ULONG(r);
    }
};

// A channel over plain memory.
struct MemoryDma final : RefCounted<IDmaChannel> {
    std::vector<UCHAR> bytes;
    // The size in use, at most bytes.size(): SetBufferSize(100) on a 64-byte buffer leaves 64.
    ULONG used = 0;
    NTSTATUS QueryInterface(REFIID, PVOID* out) override {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS AllocateBuffer(ULONG n, PPHYSICAL_ADDRESS) override {
        // The nonzero fill keeps untouched bytes distinct from the zeros that Silence writes. A
        // new allocation may move the storage, so an address from SystemAddress is good only until
        // the next AllocateBuffer or FreeBuffer.
        bytes.assign(n, 0xEE);
        used = n;
        return STATUS_SUCCESS;
    }
    void FreeBuffer() override { bytes.clear(), used = 0; }
    ULONG TransferCount() override { return 1 << 20; }
    ULONG MaximumBufferSize() override { return 1 << 20; }
    ULONG AllocatedBufferSize() override { return ULONG(bytes.size()); }
    ULONG BufferSize() override { return used; }
    void SetBufferSize(ULONG n) override { used = n < bytes.size() ? n : ULONG(bytes.size()); }
    PVOID SystemAddress() override { return bytes.empty() ? nullptr : bytes.data(); }
    PHYSICAL_ADDRESS PhysicalAddress() override { return {}; }
    PDMA_ADAPTER GetAdapterObject() override { return nullptr; }
    void CopyTo(PVOID d, PVOID s, ULONG n) override { std::memcpy(d, s, n); }
    void CopyFrom(PVOID d, PVOID s, ULONG n) override { std::memcpy(d, s, n); }
};

// What the streams of one miniport did.
struct StreamLog {
    std::vector<KSSTATE> states;  // every SetState
    int formats = 0;
    // Streams alive now: up in the constructor, down in the destructor, so 0 means that every one
    // has been freed.
    int open = 0;
    ULONG position = 0;   // what GetPosition answers
    // Borrowed: NewStream gives the channel's only reference to its caller, so this pointer is
    // valid only while that reference is held.
    MemoryDma* dma = nullptr;   // of the last stream
    PSERVICEGROUP group = nullptr;  // of the last stream (borrowed)
};

struct Stream final : RefCounted<IMiniportWaveCyclicStream> {
    StreamLog* log;
    explicit Stream(StreamLog* l) : log(l) { ++log->open; }
    ~Stream() override { --log->open; }
    NTSTATUS QueryInterface(REFIID, PVOID* out) override {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // 8 bytes a frame and 48 frames a millisecond: an interval of 10 gives 3840 bytes. The rate is
    // taken as 48000 whatever SetFormat was given.
    ULONG SetNotificationFreq(ULONG interval, PULONG frame) override {
        *frame = 8 * 48 * interval;
        return interval;
    }
    NTSTATUS SetFormat(PKSDATAFORMAT) override {
        ++log->formats;
        return STATUS_SUCCESS;
    }
    NTSTATUS SetState(KSSTATE s) override {
        log->states.push_back(s);
        // Only a stop rewinds; in the other states the position stays where the test put it.
        if (s == KSSTATE_STOP) log->position = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetPosition(PULONG p) override {
        *p = log->position;
        return STATUS_SUCCESS;
    }
    // Turns bytes into 100 ns units at 48000 frames a second: 64 bytes are 8 frames and give 1666,
    // with the fraction dropped. Bytes of an unfinished frame do not count.
    NTSTATUS NormalizePhysicalPosition(PLONGLONG p) override {
        *p = *p / 8 * 10000000 / 48000;
        return STATUS_SUCCESS;
    }
    void Silence(PVOID b, ULONG n) override { std::memset(b, 0, n); }
};

constexpr ULONG kBufferBytes = 64;  // 8 frames of 2 x 32 bits
// Volume levels count 1/65536 dB, so -96 dB is -6291456.
constexpr LONG kVolumeMin = -96 << 16;

inline KSDATARANGE_AUDIO pcm_range(ULONG min_rate, ULONG max_rate) {
    KSDATARANGE_AUDIO r{};
    r.DataRange.FormatSize = sizeof r;
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    r.MaximumChannels = 2;
    r.MinimumBitsPerSample = 16;
    r.MaximumBitsPerSample = 32;
    r.MinimumSampleFrequency = min_rate;
    r.MaximumSampleFrequency = max_rate;
    return r;
}

// The volume node's handler: one LONG per channel (0 or 1), basic support
// as access flags (4 bytes) or the description (40).
inline LONG g_volume[2] = {0, 0};
inline NTSTATUS volume_handler(PPCPROPERTY_REQUEST r) {
    if (r->InstanceSize < sizeof(LONG)) return STATUS_INVALID_PARAMETER;
    LONG channel;
    std::memcpy(&channel, r->Instance, sizeof channel);
    // Basic support is answered before the channel range check, so any channel number gets it. A
    // size of 0 asks for the length and gets 40, 4 to 39 bytes get the flags alone, and 1 to 3 are
    // too small.
    if (r->Verb == KSPROPERTY_TYPE_BASICSUPPORT) {
        KSPROPERTY_DESCRIPTION d{KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT,
                                 sizeof d, {KSPROPTYPESETID_General, VT_I4, 0}, 0, 0};
        if (!r->ValueSize) {
            r->ValueSize = sizeof d;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (r->ValueSize >= sizeof d) {
            std::memcpy(r->Value, &d, sizeof d);
            r->ValueSize = sizeof d;
            return STATUS_SUCCESS;
        }
        if (r->ValueSize >= sizeof(ULONG)) {
            std::memcpy(r->Value, &d.AccessFlags, sizeof(ULONG));
            r->ValueSize = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (channel < 0 || channel > 1) return STATUS_INVALID_PARAMETER;
    // Both answers carry the needed 4 bytes back in ValueSize; only a get without a buffer counts
    // as a size question and gets the overflow status.
    if (r->ValueSize < sizeof(LONG)) {
        r->ValueSize = sizeof(LONG);
        return r->Verb == KSPROPERTY_TYPE_GET && !r->Value ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
    }
    if (r->Verb == KSPROPERTY_TYPE_GET) {
        std::memcpy(r->Value, &g_volume[channel], sizeof(LONG));
    } else {
        // Any verb other than get and basic support is handled as a set. A value out of range
        // leaves the stored volume unchanged.
        LONG v;
        std::memcpy(&v, r->Value, sizeof v);
        if (v < kVolumeMin || v > 0) return STATUS_INVALID_PARAMETER;
        g_volume[channel] = v;
    }
    r->ValueSize = sizeof(LONG);
    return STATUS_SUCCESS;
}

inline const PCPROPERTY_ITEM kVolumeItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, volume_handler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET, volume_handler},
};
// The volume node's control-change event: an enabled entry goes on the
// port's list (the miniport's port, kept borrowed at Init); the test raises
// it with GenerateEventList.
struct EventLog {
    // Null until the first Init; a later Init replaces it, so entries go to the port initialized
    // last.
    IPortEvents* port = nullptr;
    int adds = 0, removes = 0, supports = 0;
};
inline EventLog g_events;
inline NTSTATUS control_change_handler(PPCEVENT_REQUEST r) {
    switch (r->Verb) {
        case PCEVENT_VERB_ADD:
            ++g_events.adds;
            g_events.port->AddEventToEventList(r->EventEntry);
            return STATUS_SUCCESS;
        case PCEVENT_VERB_REMOVE:
            ++g_events.removes;
            return STATUS_SUCCESS;
        case PCEVENT_VERB_SUPPORT:
            ++g_events.supports;
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}
inline const PCEVENT_ITEM kVolumeEvents[] = {
    {&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
     PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_ONESHOT | PCEVENT_ITEM_FLAG_BASICSUPPORT, control_change_handler},
};
inline const PCAUTOMATION_TABLE kVolumeTable = {sizeof(PCPROPERTY_ITEM), 2, kVolumeItems, sizeof(PCMETHOD_ITEM), 0,
                                                nullptr, sizeof(PCEVENT_ITEM), 1, kVolumeEvents, 0};

class Miniport final : public RefCounted<IMiniportWaveCyclic> {
public:
    // The descriptors built here point into this object's own members, so it must not be copied or
    // moved, and what GetDescription hands out is valid only while the miniport lives.
    explicit Miniport(StreamLog* log) : log_(log) {
        render_range_ = pcm_range(44100, 48000);
        capture_range_ = pcm_range(44100, 48000);
        bridge_range_.FormatSize = sizeof bridge_range_;
        bridge_range_.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        bridge_range_.SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG;
        bridge_range_.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
        render_ranges_[0] = &render_range_.DataRange;
        capture_ranges_[0] = &capture_range_.DataRange;
        bridge_ranges_[0] = &bridge_range_;
        auto pin = [](ULONG instances, PKSDATARANGE* ranges, KSPIN_DATAFLOW flow, KSPIN_COMMUNICATION c) {
            PCPIN_DESCRIPTOR p{};
            p.MaxGlobalInstanceCount = p.MaxFilterInstanceCount = instances;
            p.KsPinDescriptor.DataRangesCount = 1;
            p.KsPinDescriptor.DataRanges = ranges;
            p.KsPinDescriptor.DataFlow = flow;
            p.KsPinDescriptor.Communication = c;
            p.KsPinDescriptor.Category = &KSCATEGORY_AUDIO;
            return p;
        };
        pins_[0] = pin(1, render_ranges_, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK);
        pins_[1] = pin(0, bridge_ranges_, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE);
        pins_[2] = pin(1, capture_ranges_, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK);
        nodes_[0] = {0, &kVolumeTable, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME};
        // Sound goes from filter pin 0 into pin 1 of the volume node, then from the node's pin 0
        // to filter pin 1, the bridge. The capture pin has no connection.
        connections_[0] = {PCFILTER_NODE, 0, 0, 1};
        connections_[1] = {0, 0, PCFILTER_NODE, 1};
        filter_ = {PCFILTER_DESCRIPTOR_VERSION, nullptr, sizeof(PCPIN_DESCRIPTOR), 3, pins_, sizeof(PCNODE_DESCRIPTOR),
                   1, nodes_, 2, connections_, 1, &KSCATEGORY_AUDIO};
    }
    NTSTATUS QueryInterface(REFIID id, PVOID* out) override {
        if (id == IID_IUnknown || id == IID_IMiniport || id == IID_IMiniportWaveCyclic) {
            *out = static_cast<IMiniportWaveCyclic*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* d) override {
        *d = &filter_;
        return STATUS_SUCCESS;
    }
    // Stereo, the highest common rate, 32 bits; the WAVEFORMATEX output.
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE client, PKSDATARANGE mine, ULONG out_len, PVOID out,
                                   PULONG got) override {
        if (client->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
        auto* c = reinterpret_cast<KSDATARANGE_AUDIO*>(client);
        auto* m = reinterpret_cast<KSDATARANGE_AUDIO*>(mine);
        // The smaller maximum has to reach both minima: a client range of 8000 to 96000 against
        // 44100 to 48000 gives 48000, while 8000 to 22050 ends at 22050, below 44100, and does not
        // match.
        const ULONG rate = c->MaximumSampleFrequency < m->MaximumSampleFrequency ? c->MaximumSampleFrequency
                                                                                  : m->MaximumSampleFrequency;
        if (rate < c->MinimumSampleFrequency || rate < m->MinimumSampleFrequency) return STATUS_NO_MATCH;
        *got = sizeof(KSDATAFORMAT_WAVEFORMATEX);
        // The needed size is already in got at this point, so a call with length 0 learns how much
        // to allocate.
        if (!out_len) return STATUS_BUFFER_OVERFLOW;
        if (out_len < *got) return STATUS_BUFFER_TOO_SMALL;
        KSDATAFORMAT_WAVEFORMATEX f{};
        // The pin's range header has the layout of a format and serves as its start; its size is
        // then replaced by that of the whole output.
        f.DataFormat = mine->MajorFormat == KSDATAFORMAT_TYPE_AUDIO ? *mine : KSDATAFORMAT{};
        f.DataFormat.FormatSize = sizeof f;
        // A frame is 2 channels of 4 bytes, so a rate of 48000 gives 384000 bytes a second.
        f.WaveFormatEx = {WAVE_FORMAT_PCM, 2, rate, rate * 8, 8, 32, 0};
        std::memcpy(out, &f, sizeof f);
        return STATUS_SUCCESS;
    }
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC port) override {
        PVOID events = nullptr;
        if (NT_SUCCESS(port->QueryInterface(IID_IPortEvents, &events))) {
            g_events.port = static_cast<IPortEvents*>(events);
            g_events.port->Release();  // borrowed: the port holds this miniport
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS NewStream(IMiniportWaveCyclicStream** stream, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN, PKSDATAFORMAT,
                       IDmaChannel** dma, PSERVICEGROUP* group) override {
        // The group is made first: if that fails, nothing else has been allocated and no output is
        // set.
        PSERVICEGROUP g = nullptr;
        if (!NT_SUCCESS(PcNewServiceGroup(&g, nullptr))) return STATUS_INSUFFICIENT_RESOURCES;
        auto* d = new MemoryDma;
        d->AllocateBuffer(kBufferBytes, nullptr);
        log_->dma = d;
        log_->group = g;
        *stream = new Stream(log_);
        *dma = d;
        *group = g;
        return STATUS_SUCCESS;
    }

private:
    StreamLog* log_;
    KSDATARANGE_AUDIO render_range_, capture_range_;
    KSDATARANGE bridge_range_{};
    PKSDATARANGE render_ranges_[1], capture_ranges_[1], bridge_ranges_[1];
    PCPIN_DESCRIPTOR pins_[3];
    PCNODE_DESCRIPTOR nodes_[1];
    PCCONNECTION_DESCRIPTOR connections_[2];
    PCFILTER_DESCRIPTOR filter_;
};

// A pin's connection and format, as the pin's name carries them after the
// filter's name: "\<name>\{146F1A80-...}" + bytes.
inline std::u16string pin_name(ULONG pin, const std::vector<UCHAR>& format,
                               const GUID& interface_set = KSINTERFACESETID_Standard) {
    KSPIN_CONNECT c{};
    c.Interface = {interface_set, KSINTERFACE_STANDARD_STREAMING, 0};
    c.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
    c.PinId = pin;
    c.Priority = {KSPRIORITY_NORMAL, 1};
    std::vector<UCHAR> bytes(sizeof c);
    std::memcpy(bytes.data(), &c, sizeof c);
    bytes.insert(bytes.end(), format.begin(), format.end());
    // The bytes travel as 16-bit characters, so an odd total gets one zero byte at the end; a
    // format of 5 bytes would need it.
    if (bytes.size() % 2) bytes.push_back(0);
    std::u16string name = u"\\{146F1A80-4791-11D0-A5D6-28DB04C10000}";
    const size_t at = name.size();
    // Bytes are copied in as they are, zeros included, so the name must be handled by its length
    // and not as a terminated string.
    name.resize(at + bytes.size() / 2);
    std::memcpy(name.data() + at, bytes.data(), bytes.size());
    return name;
}

inline std::vector<UCHAR> wave_format(ULONG rate, USHORT channels = 2, USHORT bits = 32) {
    KSDATAFORMAT_WAVEFORMATEX f{};
    f.DataFormat = {sizeof f, 0, ULONG(channels * bits / 8), 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                    KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    // Stereo at 32 bits gives 8 bytes a frame, mono at 16 bits gives 2. The arguments are not
    // checked, so a format outside the pins' ranges can be built too.
    const USHORT align = USHORT(channels * bits / 8);
    f.WaveFormatEx = {WAVE_FORMAT_PCM, channels, rate, rate * align, align, bits, 0};
    std::vector<UCHAR> v(sizeof f);
    std::memcpy(v.data(), &f, sizeof f);
    return v;
}

}  // namespace kstest
