// The wave subdevices on a started card, driven as port class drives
// them: a render stream made by NewStream playing its cyclic buffer to the
// card, its notifications and its release; the node and filter properties
// as a table of property, verb and buffer size (guard bytes untouched);
// the control-change event of a volume set through the core interface;
// a card surprise-removed under a running render and capture stream.
#include <atomic>
#include <chrono>
#include <thread>

#include "driver_machine.h"
#include "support/wave_card.h"
#include "mixer/mixer.h"
#include "ports/node_properties.h"
#include "ports/node_volume.h"
#include "ports/wave_miniport.h"
#include "ports/wave_stream.h"

namespace {

// Stands in for port class on a simulated machine: each test plugs a card, finds its context,
// calls the miniport, stream and property handler directly, and ends by requiring an empty report
// from shutdown. The calls are checked from two sides, by what they return and by what they leave
// in the CHANNEL_PAIR fields, the card's output or the port event log. Streams follow a fixed
// order: NewStream, AddMember, states stepped up to RUN, then RemoveMember and the release of
// stream, DMA channel and service group. Sinks are counted on another thread than the test's, so
// their counters are atomic.
constexpr uint16_t kZx8 = 0x4780;

// The wave part must follow the header directly, as a KS data format is one block whose size field
// covers both. NewStream and SetFormat get only the header's address and reach the rest through
// it.
struct FormatBuffer {
    KSDATAFORMAT header;
    WAVEFORMATEXTENSIBLE wave;
};

// Builds 24 valid bits in 32-bit slots. For two channels a frame is 8 bytes and a second 384000
// bytes, the figures behind the buffer sizes and times expected below. The 22 is the extensible
// part beyond WAVEFORMATEX's own 18 bytes, 40 in all.
FormatBuffer Format48k24in32(USHORT channels) {
    FormatBuffer f{};
    f.header = {sizeof f, 0, 4u * channels, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    f.wave.Format = {WAVE_FORMAT_EXTENSIBLE, channels, 48000, 48000u * 4 * channels, USHORT(4 * channels), 32, 22};
    f.wave.Samples.wValidBitsPerSample = 24;
    f.wave.dwChannelMask = 3;
    f.wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// A member of the stream's service group: counts the port's service calls.
struct CountingSink : IServiceSink {
    std::atomic<int> served{0};
    NTSTATUS QueryInterface(REFIID, PVOID* out) override {
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The count is constant because the sink is owned by the test's stack frame and no release may
    // delete it. So it has to leave the group before the frame ends.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    void RequestService() override { ++served; }
};

CARD_INSTANCE* StartCard(DriverMachine& m) { return StartWaveCard(m); }

// The pair must exist and its Miniport must really be a WaveMiniport: the lookup is dereferenced
// and the downcast is unchecked.
WaveMiniport* StereoMiniport(CARD_CONTEXT* c, ULONG outputPair) {
    return static_cast<WaveMiniport*>(FindOutputPair(c, outputPair)->Miniport);
}

TEST(WaveStream, ARenderStreamPlaysItsCyclicBufferAndGoesWithItsRelease) {
    DriverMachine m;
    CARD_INSTANCE* instance = StartCard(m);
    ASSERT_TRUE(instance);
    CARD_CONTEXT* c = instance->Context;
    auto card = m.card(0);
    WaveMiniport* mp = StereoMiniport(c, 0);
    ASSERT_TRUE(mp && mp->WavePort());
    FormatBuffer f = Format48k24in32(2);
    IMiniportWaveCyclicStream* stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(mp->NewStream(&stream, nullptr, NonPagedPool, WAVE_PIN_RENDER, FALSE, &f.header, &dma, &group),
              STATUS_SUCCESS);
    ASSERT_TRUE(stream && dma && group);
    EXPECT_EQ(dma->BufferSize(), 23040u) << "60 ms of 2880 frames x 8 bytes";
    CHANNEL_PAIR* pair = FindOutputPair(c, 0);
    EXPECT_TRUE(pair->Open && pair->WaveOwned);
    EXPECT_EQ(PairOwnerState(pair), 1u);
    {
        // The pair is held: a second stream on it fails and leaves it as it was.
        IMiniportWaveCyclicStream* second = nullptr;
        PDMACHANNEL dma2 = nullptr;
        PSERVICEGROUP group2 = nullptr;
        EXPECT_EQ(mp->NewStream(&second, nullptr, NonPagedPool, WAVE_PIN_RENDER, FALSE, &f.header, &dma2, &group2),
                  STATUS_UNSUCCESSFUL);
        EXPECT_FALSE(second || dma2 || group2);
        EXPECT_TRUE(pair->Open && pair->WaveOwned);
    }
    // Tried on pair 1, which is free. On pair 0 the call would fail with the same status because
    // the pair is held, and would prove nothing about the format. The pair must also be left
    // closed after the failure.
    FormatBuffer bad = f;
    bad.wave.Format.nBlockAlign = 0;
    {
        IMiniportWaveCyclicStream* s2 = nullptr;
        PDMACHANNEL d2 = nullptr;
        PSERVICEGROUP g2 = nullptr;
        EXPECT_EQ(StereoMiniport(c, 1)->NewStream(&s2, nullptr, NonPagedPool, WAVE_PIN_RENDER, FALSE, &bad.header,
                                                  &d2, &g2),
                  STATUS_UNSUCCESSFUL)
            << "block align 0";
        EXPECT_FALSE(FindOutputPair(c, 1)->Open);
    }
    CountingSink sink;
    ASSERT_EQ(group->AddMember(&sink), STATUS_SUCCESS);
    auto* ring = static_cast<uint32_t*>(dma->SystemAddress());
    const ULONG frames = dma->BufferSize() / 8;
    // Each sample carries its frame number plus one above five low bits that hold the channel,
    // shifted up past the 8 unused bits of the slot. Frame 0 is 0x2000 left and 0x2100 right. The
    // plus one keeps every ramp sample nonzero, so silence can be told apart; the last value, 2880
    // << 5, still fits in 24 bits.
    for (ULONG i = 0; i < frames; ++i) {
        ring[2 * i] = uint32_t(((i + 1) << 5) | 0) << 8;
        ring[2 * i + 1] = uint32_t(((i + 1) << 5) | 1) << 8;
    }
    ULONG frameSize = 0;
    // 10 ms at 48 kHz is 480 frames of 8 bytes, hence 3840.
    EXPECT_EQ(stream->SetNotificationFreq(10, &frameSize), 10u);
    EXPECT_EQ(frameSize, 3840u);
    // The value is converted in place from bytes to time: 23040 / 384000 bytes a second is 0.06 s.
    LONGLONG t = 23040;
    ASSERT_EQ(stream->NormalizePhysicalPosition(&t), STATUS_SUCCESS);
    EXPECT_EQ(t, 600000) << "60 ms in 100-ns units";
    // Taken before RUN, so the output read back later holds nothing from before this stream.
    const uint64_t mark = card->output_mark(0);
    for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(stream->SetState(s), STATUS_SUCCESS);
    ULONGLONG moved = 0;
    ULONG last = 0;
    // Ends after three buffers, 69120 bytes, or after 2000 polls, so a position that stands still
    // fails the check below rather than hanging the test.
    for (int i = 0; i < 2000 && moved < 3ull * dma->BufferSize(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ULONG now = 0;
        ASSERT_EQ(stream->GetPosition(&now), STATUS_SUCCESS);
        ASSERT_LT(now, dma->BufferSize());
        // Distance modulo the buffer, with its size added first so the unsigned difference can't
        // go below zero. From 23000 to 40 it gives (40 + 23040 - 23000) % 23040 = 80. Polls must
        // come less than one buffer, 60 ms, apart; a longer gap counts too little, never too much.
        moved += (now + dma->BufferSize() - last) % dma->BufferSize();
        last = now;
    }
    EXPECT_GE(moved, 3ull * dma->BufferSize()) << "three wraps";
    // Three buffers last 180 ms, or 18 of the 10 ms periods asked for, so more than 10 leaves room
    // for late or merged calls.
    EXPECT_GT(sink.served.load(), 10) << "the DPC's position moves reach the port's group";
    for (KSSTATE s : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}) ASSERT_EQ(stream->SetState(s), STATUS_SUCCESS);
    // Starts nonzero so that the zero expected below must have been written by the call.
    ULONG at = 1;
    ASSERT_EQ(stream->GetPosition(&at), STATUS_SUCCESS);
    EXPECT_EQ(at, 0u) << "STOP hands the buffer again from its start";
    // The card played the ramp frame after frame.
    const std::vector<int32_t> out = card->output_since(0, mark);
    size_t data = 0;
    ULONG prev = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        // Zero can't be a ramp sample, so it is silence around the data.
        if (!out[i]) continue;
        // Undoes the ramp for the left channel. The output holds the 24-bit sample without the
        // slot's low 8 bits: 0x2000 in the buffer comes back as 0x20, and (0x20 >> 5) - 1 is frame
        // 0.
        const ULONG fr = (ULONG(out[i]) >> 5) - 1;
        // The first ramp sample has no predecessor and only seeds prev. After that, frame 2879
        // must be followed by frame 0, which the modulo allows.
        if (data) {
            ASSERT_EQ(fr, (prev + 1) % frames) << "sample " << i;
        }
        prev = fr;
        ++data;
    }
    EXPECT_GE(data, 2u * frames);
    // The sink is a local, so the group must drop it while it still exists.
    group->RemoveMember(&sink);
    // What port class does at the pin's close: the stream first.
    stream->Release();
    // Checked while the test still holds the DMA channel: the stream's release alone must free the
    // pair and clear its buffer pointer, or the pair would keep pointing into memory that the next
    // release may free.
    EXPECT_FALSE(pair->Open || pair->WaveOwned);
    EXPECT_EQ(pair->HostStart, nullptr) << "detached before the buffer goes";
    EXPECT_EQ(pair->OwnerPositionMoved, nullptr);
    dma->Release();
    group->Release();
    EXPECT_EQ(c->InUseCount, 0);
    EXPECT_EQ(m.shutdown(), "");
}

// A property request to the stereo subdevice's handler, with guard bytes
// after the client's buffer.
struct PropertyCall {
    NTSTATUS status;
    ULONG size;  // ValueSize after the call
    // The first bytes of the buffer, as many as the caller offered, not as many as were answered.
    // Bytes the handler didn't write still hold the guard value.
    std::vector<UCHAR> value;
    bool guardsIntact;
};

// Builds the request by hand, runs the handler and collects the result. A size of 0 passes a null
// Value, which is how a client asks for the needed size. setValue is used only for a SET with at
// least 4 bytes. The instance is taken by value because the request needs a writable pointer that
// stays valid through the call.
PropertyCall Call(WaveMiniport* mp, const GUID& set, ULONG id, ULONG verb, ULONG node, ULONG size,
                  std::vector<UCHAR> instance = {}, LONG setValue = 0) {
    const UCHAR kGuard = 0xC3;
    // The 32 extra bytes lie beyond ValueSize, so a handler that writes past the size it was given
    // changes one of them.
    std::vector<UCHAR> buffer(size + 32, kGuard);
    if (verb == KSPROPERTY_TYPE_SET && size >= 4) std::memcpy(buffer.data(), &setValue, 4);
    PCPROPERTY_ITEM item{&set, id, verb, WaveNodePropertyHandler};
    PCPROPERTY_REQUEST r{};
    r.MajorTarget = static_cast<IMiniportWaveCyclic*>(mp);
    r.Node = node;
    r.PropertyItem = &item;
    r.Verb = verb;
    r.Instance = instance.empty() ? nullptr : instance.data();
    r.InstanceSize = ULONG(instance.size());
    r.Value = size ? buffer.data() : nullptr;
    r.ValueSize = size;
    // The braces guarantee evaluation from left to right, so ValueSize is read after the handler
    // has updated it. With a call in parentheses that order would not be assured.
    PropertyCall call{WaveNodePropertyHandler(&r), r.ValueSize, {}, true};
    for (size_t i = size; i < buffer.size(); ++i) call.guardsIntact &= buffer[i] == kGuard;
    call.value.assign(buffer.begin(), buffer.begin() + size);
    return call;
}

// Instance data of an audio node property: the channel in the first four bytes, the other four
// zero. -1 means all channels for a volume SET but is refused for a GET, as the table and the
// silence step show.
std::vector<UCHAR> Channel(LONG ch) {
    std::vector<UCHAR> v(8, 0);
    std::memcpy(v.data(), &ch, 4);
    return v;
}

// Copies the bytes out instead of casting the pointer, so offset needs no alignment. The caller
// must make sure that offset plus the size of T lies within the vector.
template <class T>
T As(const std::vector<UCHAR>& v, size_t offset = 0) {
    T t{};
    std::memcpy(&t, v.data() + offset, sizeof t);
    return t;
}

TEST(WaveStream, NodeAndFilterPropertiesByVerbAndBufferSize) {
    DriverMachine m;
    CARD_INSTANCE* instance = m.plug_started(0, kZx8);
    ASSERT_TRUE(instance);
    CARD_CONTEXT* c = instance->Context;
    WaveMiniport* mp = StereoMiniport(c, 0);
    const ULONG GET = KSPROPERTY_TYPE_GET, SET = KSPROPERTY_TYPE_SET, BASIC = KSPROPERTY_TYPE_BASICSUPPORT;
    // Stands for no node, in requests that address the filter or a pin.
    const ULONG kNone = ULONG(-1);
    // The pin id is the first field of the instance data, little-endian, so setting the first byte
    // is enough; all zeros is the render pin.
    std::vector<UCHAR> renderPin(8, 0), capturePin(8, 0);
    capturePin[0] = WAVE_PIN_CAPTURE;
    // One request and its expected outcome; answered is ValueSize after the call, which on an
    // overflow is the size needed.
    struct Case {
        const char* what;
        const GUID* set;
        ULONG id, verb, node, size;
        std::vector<UCHAR> instance;
        NTSTATUS status;
        ULONG answered;
    };
    // The sizes add up from the KS structures. A pin's ranges are an 8-byte header and 88 bytes
    // per range: 0xB8 is two ranges for render, 96 is one for capture. Volume support is a 40-byte
    // description, a 16-byte members header and two 16-byte steppings, 88 in all. A buffer between
    // two stages gets the smaller one: 183 bytes yields only the 8-byte header, 60 only the
    // description. No row uses SET, so the rows don't depend on their order.
    const std::vector<Case> cases = {
        {"component id, support, empty", &KSPROPSETID_General, 0, BASIC, kNone, 0, {}, STATUS_BUFFER_OVERFLOW, 40},
        {"component id, support, 3 bytes", &KSPROPSETID_General, 0, BASIC, kNone, 3, {}, STATUS_BUFFER_TOO_SMALL, 3},
        {"component id, support, 4 bytes", &KSPROPSETID_General, 0, BASIC, kNone, 4, {}, STATUS_SUCCESS, 4},
        {"component id, 64 bytes", &KSPROPSETID_General, 0, GET, kNone, 64, {}, STATUS_BUFFER_OVERFLOW, 72},
        {"component id, 72 bytes", &KSPROPSETID_General, 0, GET, kNone, 72, {}, STATUS_SUCCESS, 72},
        {"constrained, empty", &KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES, GET, kNone, 0, renderPin,
         STATUS_BUFFER_OVERFLOW, 0xB8},
        {"constrained, 4 bytes", &KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES, GET, kNone, 4, renderPin,
         STATUS_SUCCESS, 4},
        {"constrained, header", &KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES, GET, kNone, 183, renderPin,
         STATUS_SUCCESS, 8},
        {"constrained, whole", &KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES, GET, kNone, 0xB8, renderPin,
         STATUS_SUCCESS, 0xB8},
        {"constrained, capture pin", &KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES, GET, kNone, 0x100,
         capturePin, STATUS_SUCCESS, 8 + 88},
        {"constrained, support", &KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES, BASIC, kNone, 40, {},
         STATUS_SUCCESS, 40},
        {"volume, support, empty", &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, BASIC, 0, 0, {},
         STATUS_BUFFER_OVERFLOW, 56 + 32},
        {"volume, support, 4 bytes", &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, BASIC, 0, 4, {}, STATUS_SUCCESS,
         4},
        {"volume, support, 20 bytes", &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, BASIC, 0, 20, {},
         STATUS_BUFFER_TOO_SMALL, 20},
        {"volume, support, description", &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, BASIC, 0, 60, {},
         STATUS_SUCCESS, 40},
        {"volume, support, whole", &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, BASIC, 2, 88, {}, STATUS_SUCCESS,
         88},
        {"volume get, empty", &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 0, 0, Channel(0),
         STATUS_BUFFER_OVERFLOW, 4},
        {"volume get, 2 bytes", &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 0, 2, Channel(0),
         STATUS_BUFFER_TOO_SMALL, 4},
        {"mute get, empty", &KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, GET, 1, 0, Channel(0), STATUS_BUFFER_OVERFLOW,
         4},
        {"volume get, left", &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 0, 4, Channel(0), STATUS_SUCCESS, 4},
        {"volume get, channel 2", &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 0, 4, Channel(2),
         STATUS_INVALID_PARAMETER, 4},
        {"volume get, negative", &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 0, 4, Channel(-1),
         STATUS_INVALID_PARAMETER, 4},
        {"volume on the mute node", &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 1, 4, Channel(0),
         STATUS_INVALID_DEVICE_REQUEST, 4},
        {"mute get", &KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, GET, 1, 4, Channel(1), STATUS_SUCCESS, 4},
        {"mute support, whole", &KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, BASIC, 1, 88, {}, STATUS_SUCCESS, 88},
        {"cpu resources", &KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, GET, 2, 4, {}, STATUS_SUCCESS, 4},
        {"another property", &KSPROPSETID_Audio, KSPROPERTY_AUDIO_LATENCY, GET, 0, 16, {},
         STATUS_INVALID_DEVICE_REQUEST, 16},
    };
    for (const Case& k : cases) {
        const PropertyCall r = Call(mp, *k.set, k.id, k.verb, k.node, k.size, k.instance);
        EXPECT_EQ(r.status, k.status) << k.what;
        EXPECT_EQ(r.size, k.answered) << k.what;
        EXPECT_TRUE(r.guardsIntact) << k.what;
    }
    // What the answers carry.
    const PropertyCall id = Call(mp, KSPROPSETID_General, 0, GET, kNone, 72);
    const KSCOMPONENTID cid = As<KSCOMPONENTID>(id.value);
    // The expected Data1 is a base plus the id given to plug_started, so the GUID follows the
    // card's model.
    EXPECT_EQ(cid.Product.Data1, 0xE36DC2ACu + 0x4780);
    EXPECT_EQ(cid.Manufacturer.Data1, 0xD5A47FA7u + kMmregManufacturerId);
    EXPECT_EQ(cid.Version, 4u);
    EXPECT_EQ(cid.Revision, 0x36u);
    const PropertyCall ranges = Call(mp, KSPROPSETID_Pin, KSPROPERTY_PIN_CONSTRAINEDDATARANGES, GET, kNone, 0xB8, renderPin);
    ULONG lo = 0, hi = 0;
    GetPairRateRange(FindOutputPair(c, 0), &lo, &hi);
    // Skips the 8-byte header and the first range to reach the second one, whose rates must match
    // what the pair itself reports.
    const auto dsound = As<KSDATARANGE_AUDIO>(ranges.value, 8 + 88);
    EXPECT_TRUE(dsound.DataRange.Specifier == KSDATAFORMAT_SPECIFIER_DSOUND);
    EXPECT_EQ(dsound.MinimumSampleFrequency, lo);
    EXPECT_EQ(dsound.MaximumSampleFrequency, hi);
    EXPECT_EQ(dsound.MaximumChannels, 2u);
    const PropertyCall support = Call(mp, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, BASIC, 0, 88);
    // GET (1), SET (2) and BASICSUPPORT (0x200) combined.
    EXPECT_EQ(As<KSPROPERTY_DESCRIPTION>(support.value).AccessFlags, 0x203u);
    EXPECT_EQ(As<KSPROPERTY_MEMBERSHEADER>(support.value, 40).MembersCount, 2u);
    // 56 bytes of description and members header, then the left channel's 16-byte stepping, lead
    // to the right channel's entry.
    const auto step = As<KSPROPERTY_STEPPING_LONG>(support.value, 56 + 16);
    // Levels are in 1/65536 dB, so 0x2000 is a step of 1/8 dB.
    EXPECT_EQ(step.SteppingDelta, 0x2000u);
    EXPECT_EQ(step.Bounds.SignedMinimum, -80 * 65536);
    EXPECT_EQ(step.Bounds.SignedMaximum, 10 * 65536);

    // Set and read back through the pair: -6 dB is half the unity word;
    // silence passes as minus infinity; mute of one channel keeps the other.
    CHANNEL_PAIR* out = FindOutputPair(c, 0);
    EXPECT_EQ(Call(mp, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, SET, 0, 4, Channel(1), -6 * 65536).status,
              STATUS_SUCCESS);
    // The word is exactly 0x4000, although -6 dB taken strictly would be a little over half. That
    // lets the GET below return exactly -6 * 65536.
    EXPECT_EQ(out->Volume[1], 0x4000);
    EXPECT_EQ(As<LONG>(Call(mp, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 0, 4, Channel(1)).value),
              -6 * 65536);
    // Channel -1 sets both channels in one call, so both words must drop to 0, including the one
    // just set to 0x4000.
    EXPECT_EQ(Call(mp, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, SET, 0, 4, Channel(-1), kVolumeSilence).status,
              STATUS_SUCCESS);
    EXPECT_EQ(out->Volume[0], 0);
    EXPECT_EQ(out->Volume[1], 0);
    EXPECT_EQ(FindOutputPair(c, 1)->Volume[0], kUnityVolume) << "the next endpoint's pair keeps its volume";
    EXPECT_EQ(As<LONG>(Call(mp, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 0, 4, Channel(0)).value),
              kVolumeSilence);
    EXPECT_EQ(Call(mp, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, SET, 1, 4, Channel(1), 1).status, STATUS_SUCCESS);
    EXPECT_EQ(out->Mute[0], 0);
    EXPECT_EQ(out->Mute[1], 1);
    EXPECT_EQ(Call(mp, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, SET, 2, 4, Channel(0), 1).status,
              STATUS_INVALID_DEVICE_REQUEST)
        << "the capture side has no mute";
    EXPECT_EQ(m.shutdown(), "");
}

// Goes in by the ioctl path and comes out as a port event, so it covers the link from the core
// interface to the wave subdevice that owns the changed pair.
TEST(WaveStream, AVolumeSetThroughTheCoreInterfaceRaisesOneControlChangeOnItsNode) {
    DriverMachine m;
    CARD_INSTANCE* instance = m.plug_started(0, kZx8);
    ASSERT_TRUE(instance);
    CARD_CONTEXT* c = instance->Context;
    auto h = m.open_coreif(0);
    ASSERT_TRUE(h);
    const std::u16string endpoint = StereoMiniport(c, 1)->ReferenceName();
    // The input is a 4-byte request id followed by the 8-byte channel and volume. The channel
    // counts single outputs across pairs: 3 is pair 3 / 2 = 1, side 3 % 2 = 1. The ASSERT leaves
    // only the lambda, not the test.
    auto setVolume = [&](int32_t channel, int32_t volume) {
        std::vector<uint8_t> in(12), out(16);
        const int32_t id = COREIF_REQ_OUTPUT_VOLUME;
        const COREIF_VOLUME v{channel, volume};
        std::memcpy(in.data(), &id, 4);
        std::memcpy(in.data() + 4, &v, sizeof v);
        ASSERT_EQ(m.ioctl(*h, IOCTL_COREIF_SET, in.data(), ULONG(in.size()), out.data(), ULONG(out.size())),
                  STATUS_SUCCESS);
    };
    // Filters the log by event set, so other events raised by the same call don't affect the
    // count.
    auto controlChanges = [] {
        std::vector<pc::PortEvent> v;
        for (const pc::PortEvent& e : pc::port_event_log())
            if (e.set == KSEVENTSETID_AudioControlChange) v.push_back(e);
        return v;
    };
    // Cleared after the start and the open, so only events from the volume calls are counted.
    pc::clear_port_event_log();
    setVolume(3, 0x2000);  // output pair 1, right
    const auto events = controlChanges();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].subdevice, endpoint);
    EXPECT_EQ(events[0].id, KSEVENT_CONTROL_CHANGE);
    EXPECT_TRUE(events[0].node_event);
    EXPECT_EQ(events[0].node, ULONG(WAVE_NODE_VOLUME));
    EXPECT_FALSE(events[0].pin_event);
    // The log is not cleared in between, so a count still at 1 means that repeating the same value
    // raised nothing.
    setVolume(3, 0x2000);
    EXPECT_EQ(controlChanges().size(), 1u) << "no change, no event";
    h.reset();
    EXPECT_EQ(m.shutdown(), "");
}

// The card pulled out while a render and a capture stream run, a client
// thread polling the render position all along: the removal stops and
// closes both streams' pairs before the card's context goes, so nothing
// the port still holds reaches the card again; every later call fails
// with STATUS_DEVICE_REMOVED, the DPC serves the streams no more, and the
// port's release afterwards frees everything (AddressSanitizer and the
// pool check at shutdown).
TEST(WaveStream, ASurpriseRemovalWhileStreamingRevokesTheStreams) {
    DriverMachine m;
    CARD_INSTANCE* instance = StartCard(m);
    ASSERT_TRUE(instance);
    CARD_CONTEXT* c = instance->Context;
    WaveMiniport* mp = StereoMiniport(c, 0);
    ASSERT_TRUE(mp && mp->WavePort());
    FormatBuffer f = Format48k24in32(2);
    // Index 0 is render and 1 is capture. Each stream has its own sink, so its service can be
    // counted apart from the other's.
    struct Opened {
        IMiniportWaveCyclicStream* stream = nullptr;
        PDMACHANNEL dma = nullptr;
        PSERVICEGROUP group = nullptr;
        CountingSink sink;
    } streams[2];
    for (ULONG pin : {ULONG(WAVE_PIN_RENDER), ULONG(WAVE_PIN_CAPTURE)}) {
        Opened& o = streams[pin == WAVE_PIN_CAPTURE];
        ASSERT_EQ(mp->NewStream(&o.stream, nullptr, NonPagedPool, pin, pin == WAVE_PIN_CAPTURE, &f.header, &o.dma,
                                &o.group),
                  STATUS_SUCCESS)
            << "pin " << pin;
        ASSERT_EQ(o.group->AddMember(&o.sink), STATUS_SUCCESS);
        for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(o.stream->SetState(s), STATUS_SUCCESS);
    }
    // One use for each open stream; render and capture share the pair index but are counted
    // separately.
    EXPECT_EQ(c->InUseCount, 2);
    // A handle on the card, as the pins' file objects are: the removal that
    // follows the surprise removal waits for its close, the driver stays.
    auto pins = m.open_coreif(0);
    ASSERT_TRUE(pins);
    std::atomic<bool> polling{true};
    std::atomic<int> removedSeen{0};
    // Reads streams[0].stream without a lock. This holds because the pointer is set before the
    // thread starts and the stream is released only after the join.
    std::thread client([&] {
        while (polling) {
            ULONG at = 0;
            if (streams[0].stream->GetPosition(&at) == STATUS_DEVICE_REMOVED) ++removedSeen;
        }
    });
    // Waits until both streams have been served, so the removal hits them in full run and not
    // while they start.
    for (int i = 0; i < 2000 && (streams[0].sink.served < 5 || streams[1].sink.served < 5); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(streams[0].sink.served.load(), 5) << "render served";
    EXPECT_GE(streams[1].sink.served.load(), 5) << "capture served";
    ASSERT_EQ(m.surprise(0), STATUS_SUCCESS);
    // Taken once the surprise removal has returned; from here on the counts must stand still. The
    // 50 ms that follow give a late DPC time to show itself and the client time to meet the new
    // status.
    const int served[2] = {streams[0].sink.served, streams[1].sink.served};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    polling = false;
    client.join();
    EXPECT_GT(removedSeen.load(), 0) << "the poll went on into the removal";
    for (int k = 0; k < 2; ++k) {
        Opened& o = streams[k];
        EXPECT_EQ(o.sink.served.load(), served[k]) << "stream " << k << " served after the removal";
        // Set to 1 so that the check for 0 proves the failing call still writes the position.
        ULONG at = 1;
        EXPECT_EQ(o.stream->GetPosition(&at), STATUS_DEVICE_REMOVED);
        EXPECT_EQ(at, 0u);
        EXPECT_EQ(o.stream->SetState(KSSTATE_PAUSE), STATUS_DEVICE_REMOVED);
        EXPECT_EQ(o.stream->SetFormat(&f.header), STATUS_DEVICE_REMOVED);
        // What port class does at the pin's close.
        o.group->RemoveMember(&o.sink);
        // The stream goes before its DMA channel here too, though the removal has already detached
        // it from the card.
        o.stream->Release();
        o.dma->Release();
        o.group->Release();
    }
    // Closing the last handle lets the pending removal finish, which must happen before shutdown
    // checks for leftovers.
    pins.reset();
    EXPECT_EQ(m.shutdown(), "");
}

}  // namespace
