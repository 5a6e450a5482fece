// The wave-cyclic miniports of a card: stereo pair positions and the
// multichannel block.
#include "ports/wave_miniport.h"

#include <cstring>

#include "clock/clock.h"
#include "core/card_context.h"
#include "core/driver_global.h"
#include <wdm.h>
#include "mixer/mixer.h"
#include "pair/pair.h"
#include "ports/descriptors.h"
#include "ports/node_properties.h"
#include "ports/node_volume.h"
#include "ports/wave_format.h"
#include "ports/wave_stream.h"

namespace {

// Bridge pins are named from this GUID with the position in its first field.
constexpr GUID kBridgeNameBase = {0x38F10000, 0x4979, 0x11ED, {0x93, 0x82, 0x8C, 0x1F, 0x64, 0xFB, 0x00, 0x00}};

const GUID kCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE};
// A one-sided multichannel block offers only the side it has.
const GUID kRenderCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
const GUID kCaptureCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_CAPTURE};

const PCNODE_DESCRIPTOR kNodes[kWaveNodes] = {
    {0, &kWaveVolumeNodeAutomation, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME},
    {0, &kWaveMuteNodeAutomation, &KSNODETYPE_MUTE, &KSAUDFNAME_MASTER_MUTE},
    {0, &kWaveVolumeNodeAutomation, &KSNODETYPE_VOLUME, &KSAUDFNAME_LINE_IN_VOLUME},
};

// Node pins: 1 in, 0 out.
const PCCONNECTION_DESCRIPTOR kConnections[] = {
    {PCFILTER_NODE, WAVE_PIN_RENDER, WAVE_NODE_VOLUME, 1},
    {WAVE_NODE_VOLUME, 0, WAVE_NODE_MUTE, 1},
    {WAVE_NODE_MUTE, 0, PCFILTER_NODE, WAVE_PIN_LINE_OUT},
    {PCFILTER_NODE, WAVE_PIN_LINE_IN, WAVE_NODE_LINE_IN_VOLUME, 1},
    {WAVE_NODE_LINE_IN_VOLUME, 0, PCFILTER_NODE, WAVE_PIN_CAPTURE},
};

KSDATARANGE kBridgeRange = {sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
                            KSDATAFORMAT_SPECIFIER_NONE};
PKSDATARANGE kBridgeRanges[] = {&kBridgeRange};

KSDATARANGE_AUDIO PcmRange(const GUID& specifier, ULONG channels, ULONG maxRate) {
    KSDATARANGE_AUDIO r{};
    r.DataRange = {sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, specifier};
    r.MaximumChannels = channels;
    r.MinimumBitsPerSample = 8;
    r.MaximumBitsPerSample = 32;
    r.MinimumSampleFrequency = 2400;
    r.MaximumSampleFrequency = maxRate;
    return r;
}



WAVEFORMATEXTENSIBLE PcmFormat(ULONG channels, ULONG rate, ULONG bits, ULONG mask) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = static_cast<USHORT>(channels);
    f.Format.nSamplesPerSec = rate;
    f.Format.nBlockAlign = static_cast<USHORT>(bits / 8 * channels);
    f.Format.nAvgBytesPerSec = f.Format.nBlockAlign * rate;
    f.Format.wBitsPerSample = static_cast<USHORT>(bits);
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = static_cast<USHORT>(bits);
    f.dwChannelMask = mask;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// The pair's present rate range, the pair marked as being queried for
// the query's duration.
void QueryRateRange(CHANNEL_PAIR* pair, PULONG minimum, PULONG maximum) {
    InterlockedIncrement(&pair->RateQueries);
    GetPairRateRange(pair, minimum, maximum);
    InterlockedDecrement(&pair->RateQueries);
}

ULONG ChannelMask(ULONG channels) { return channels == 1 ? 4 : channels == 2 ? 3 : 0; }

// The pairs of one side run on one clock node.
bool OneClockNode(CHANNEL_PAIR* const* pairs, ULONG count) {
    for (ULONG i = 0; i < count; ++i)
        if (!pairs[i]->Counter || !pairs[i]->Counter->Node || pairs[i]->Counter->Node != pairs[0]->Counter->Node)
            return false;
    return true;
}

// The DMA buffers of consecutive pairs of one side lie one pair's buffer
// (two channel regions) apart.
bool BuffersInSequence(CHANNEL_PAIR* const* pairs, ULONG count) {
    for (ULONG i = 1; i < count; ++i) {
        const CHANNEL_PAIR* p = pairs[i];
        const CHANNEL_PAIR* q = pairs[i - 1];
        if (!p->BufferStart || !q->BufferStart || !p->Counter) return false;
        const ptrdiff_t apart = p->BufferStart - q->BufferStart;  // in 32-bit words
        if (apart != ptrdiff_t(2) * p->Counter->BufferLength) return false;
    }
    return true;
}

}  // namespace

USHORT CardProductId(const CARD_CONTEXT* card) {
    ULONG id = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const ULONG ch = (card->ProductInfo.PID >> shift) & 0xFF;
        if (!ch) continue;
        const ULONG digit = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : 0;
        id = id << 4 | digit;
    }
    return static_cast<USHORT>(id);
}

void SignalPairControlChange(CHANNEL_PAIR* pair, ULONG node) {
    if (!pair) return;
    if (pair->Miniport) static_cast<WaveMiniport*>(pair->Miniport)->SignalControlChange(node);
    CARD_CONTEXT* c = pair->Block ? pair->Block->Card : nullptr;
    FUNCTION_BLOCK* mc = c ? c->Blocks[BLOCK_MULTICHANNEL] : nullptr;
    if (pair->InMultichannelGroup && mc && mc->Miniport)
        static_cast<MultichannelMiniport*>(mc->Miniport)->SignalControlChange(node);
}

// ---------------------------------------------------------------- WaveMiniport
WaveMiniport::WaveMiniport(AdapterObject* adapter) : adapter_(adapter) { adapter_->AddRef(); }

WaveMiniport::~WaveMiniport() { adapter_->Release(); }

NTSTATUS WaveMiniport::Create(AdapterObject* adapter, CHANNEL_PAIR* input, CHANNEL_PAIR* output,
                              WaveMiniport** out) {
    *out = nullptr;
    if (!input && !output) return STATUS_INVALID_PARAMETER;
    auto* m = new WaveMiniport(adapter);
    if (!m) return STATUS_INSUFFICIENT_RESOURCES;
    m->SetPairs(input, output);
    m->LinkPairs(TRUE);
    *out = m;
    return STATUS_SUCCESS;
}

void WaveMiniport::SetPairs(CHANNEL_PAIR* input, CHANNEL_PAIR* output) {
    input_ = input;
    output_ = output;
    card_ = MainPair() ? MainPair()->Block->Card : nullptr;
}

void WaveMiniport::LinkPairs(BOOLEAN link) {
    for (CHANNEL_PAIR* p : {input_, output_})
        if (p && (link || p->Miniport == this)) p->Miniport = link ? this : nullptr;
}

NTSTATUS WaveMiniport::QueryInterface(REFIID id, PVOID* out) {
    if (id == IID_IUnknown || id == IID_IMiniport || id == IID_IMiniportWaveCyclic)
        return PcHandOut(static_cast<IMiniportWaveCyclic*>(this), out);
    if (id == IID_IPowerNotify) return PcHandOut(static_cast<IPowerNotify*>(this), out);
    if (id == IID_IWavePrivateControl) return PcHandOut(static_cast<IWavePrivateControl*>(this), out);
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

void WaveMiniport::MakeNames() {
    const ULONG n = card_->FirstPairNumber + MainPair()->FirstChannel;
    pairIndex_ = n / 2;
    RtlStringCbPrintfW(name_, sizeof name_, u"DAW %3d-%d", int(n + 1), int(n + 2));
    RtlStringCbPrintfW(reference_, sizeof reference_, u"%.4X_%.4X_%.2X_%.6X", unsigned(CardProductId(card_)),
                       unsigned(pairIndex_), unsigned(card_->CurrentFormat.Resolution),
                       unsigned(card_->CurrentFormat.Rate));
    WidenName(render_, kSubdeviceNameChars, output_ ? output_->Name : nullptr);
    WidenName(capture_, kSubdeviceNameChars, input_ ? input_->Name : nullptr);
    bridge_[0] = bridge_[1] = kBridgeNameBase;
    bridge_[0].Data1 |= pairIndex_ & 0xFFF;
    bridge_[1].Data1 |= (pairIndex_ & 0xFFF) | 0x1000;
}

void WaveMiniport::BuildDescriptor() {
    const ULONG channels = MaxChannels();
    renderRanges_[0] = PcmRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, channels, 212000);
    renderRanges_[1] = PcmRange(KSDATAFORMAT_SPECIFIER_DSOUND, channels, 212000);
    captureRanges_[0] = PcmRange(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, channels, 192000);
    renderRangePtrs_[0] = &renderRanges_[0].DataRange;
    renderRangePtrs_[1] = &renderRanges_[1].DataRange;
    captureRangePtrs_[0] = &captureRanges_[0].DataRange;
    pins_[WAVE_PIN_RENDER] = MakePin(1, 2, renderRangePtrs_, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
                                 &KSCATEGORY_AUDIO, nullptr);
    pins_[WAVE_PIN_LINE_OUT] = MakePin(0, 1, kBridgeRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE,
                                   &KSNODETYPE_LINE_CONNECTOR, &bridge_[1]);
    pins_[WAVE_PIN_CAPTURE] = MakePin(1, 1, captureRangePtrs_, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SOURCE,
                                  &KSCATEGORY_AUDIO, nullptr);
    pins_[WAVE_PIN_LINE_IN] = MakePin(0, 1, kBridgeRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BRIDGE,
                                  &KSNODETYPE_LINE_CONNECTOR, &bridge_[0]);
    filter_ = {PCFILTER_DESCRIPTOR_VERSION,
               &kWaveFilterAutomation,
               sizeof(PCPIN_DESCRIPTOR),
               kWavePins,
               pins_,
               sizeof(PCNODE_DESCRIPTOR),
               kWaveNodes,
               kNodes,
               ULONG(sizeof kConnections / sizeof kConnections[0]),
               kConnections,
               ULONG(sizeof kCategories / sizeof kCategories[0]),
               kCategories};
}

const KSDATARANGE_AUDIO& WaveMiniport::PinRange(ULONG pin, ULONG i) const {
    return pin == WAVE_PIN_CAPTURE ? captureRanges_[0] : renderRanges_[i < 2 ? i : 0];
}

NTSTATUS WaveMiniport::Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC port) {
    // The descriptor is copied once; a registration after an unregistration
    // comes with a new port, which is taken.
    const NTSTATUS s = BindPort(port);
    if (!NT_SUCCESS(s)) return s;
    if (!Initialised()) {
        BuildDescriptor();
        MarkInitialised();
    }
    muteMask_ = ULONG((1ull << Channels()) - 1);
    return STATUS_SUCCESS;
}

NTSTATUS WaveMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    if (!description) return STATUS_INVALID_PARAMETER;
    // The PCM ranges of the pins carry the main pair's present rate range.
    if (CHANNEL_PAIR* main = MainPair()) {
        ULONG lo = 0, hi = 0;
        QueryRateRange(main, &lo, &hi);
        for (KSDATARANGE_AUDIO* r : {&renderRanges_[0], &renderRanges_[1], &captureRanges_[0]}) {
            r->MinimumSampleFrequency = lo;
            r->MaximumSampleFrequency = hi;
        }
    }
    const bool render = PinChannels(WAVE_PIN_RENDER) != 0, capture = PinChannels(WAVE_PIN_CAPTURE) != 0;
    filter_.Categories = render && capture ? kCategories : render ? kRenderCategories : kCaptureCategories;
    filter_.CategoryCount = render && capture ? 3 : 2;
    *description = &filter_;
    return STATUS_SUCCESS;
}

void WaveMiniport::GetPinRateRange(ULONG, PULONG minimum, PULONG maximum) {
    *minimum = *maximum = 0;
    if (CHANNEL_PAIR* main = MainPair()) QueryRateRange(main, minimum, maximum);
}

NTSTATUS WaveMiniport::DataRangeIntersection(ULONG pin, PKSDATARANGE range, PKSDATARANGE matching,
                                             ULONG outputLength, PVOID format, PULONG formatLength) {
    if (!range || !matching || !formatLength || (outputLength && !format)) return STATUS_INVALID_PARAMETER;
    if (pin >= kWavePins) return STATUS_INVALID_PARAMETER;
    WAVE_PIN_LIMITS limits{PinChannels(pin), 0, 0, 0, FALSE};
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    limits.PreVista = NT_SUCCESS(RtlGetVersion(&version)) && version.dwMajorVersion < 6;
    if (limits.PreVista) {
        GetPinRateRange(pin, &limits.MinRate, &limits.MaxRate);
        const CHANNEL_PAIR* main = MainPair();
        const CARD_CONTEXT* c = main ? main->Block->Card : nullptr;
        if (c && c->ClockNode && c->ClockNode->Current) limits.ClockRate = EffectiveRate(c->ClockNode->Current);
    } else if (matching->FormatSize >= sizeof(KSDATARANGE_AUDIO)) {
        const auto* p = reinterpret_cast<const KSDATARANGE_AUDIO*>(matching);
        limits.MinRate = p->MinimumSampleFrequency;
        limits.MaxRate = p->MaximumSampleFrequency;
    }
    return IntersectWaveRange(range, matching, limits, outputLength, format, formatLength);
}

ULONG WaveMiniport::PinChannels(ULONG) const { return 2; }

CHANNEL_PAIR* WaveMiniport::ChannelPair(BOOLEAN capture, LONG channel) const {
    if (channel < -1 || channel >= 2) return nullptr;
    return capture ? input_ : output_;
}

ULONG WaveMiniport::SidePairs(BOOLEAN capture, CHANNEL_PAIR** pairs, ULONG room) const {
    CHANNEL_PAIR* p = capture ? input_ : output_;
    if (!p || !room) return 0;
    pairs[0] = p;
    return 1;
}

USHORT WaveMiniport::GetProductId() { return card_ ? CardProductId(card_) : 0; }

PSERVICEGROUP WaveMiniport::GetAdapterServiceGroup() { return adapter_->Group(); }

namespace {

// The side of a volume node: node 2 is the capture path's.
bool VolumeNode(ULONG node) { return node == WAVE_NODE_VOLUME || node == WAVE_NODE_LINE_IN_VOLUME; }
BOOLEAN CaptureNode(ULONG node) { return node == WAVE_NODE_LINE_IN_VOLUME; }

struct MixerLock {
    MixerLock() { DeviceMutexLock(TRUE); }
    ~MixerLock() { DeviceMutexLock(FALSE); }
};

}  // namespace

NTSTATUS WaveMiniport::GetVolume(ULONG node, LONG channel, PLONG db) {
    if (!VolumeNode(node) || channel < 0) return STATUS_INVALID_PARAMETER;
    const BOOLEAN capture = CaptureNode(node);
    MixerLock g;
    CHANNEL_PAIR* p = ChannelPair(capture, channel);
    if (!p) return STATUS_INVALID_PARAMETER;
    const USHORT word = capture ? p->Gain[channel & 1] : p->Volume[channel & 1];
    *db = VolumeWordToDb(p->Block, capture ? NODE_SIDE_CAPTURE : NODE_SIDE_RENDER, word);
    return STATUS_SUCCESS;
}

NTSTATUS WaveMiniport::SetVolume(ULONG node, LONG channel, LONG db) {
    if (!VolumeNode(node) || channel < -1) return STATUS_INVALID_PARAMETER;
    const BOOLEAN capture = CaptureNode(node);
    MixerLock g;
    if (channel == -1) {
        CHANNEL_PAIR* pairs[32];
        const ULONG n = SidePairs(capture, pairs, 32);
        if (!n) return STATUS_INVALID_PARAMETER;
        for (ULONG i = 0; i < n; ++i) {
            if (capture)
                SetInputGainsDb(pairs[i], db);
            else
                SetOutputVolumesDb(pairs[i], db);
        }
        return STATUS_SUCCESS;
    }
    CHANNEL_PAIR* p = ChannelPair(capture, channel);
    if (!p) return STATUS_INVALID_PARAMETER;
    if (capture)
        SetInputGainDb(p, ULONG(channel), db);
    else
        SetOutputVolumeDb(p, ULONG(channel), db);
    return STATUS_SUCCESS;
}

NTSTATUS WaveMiniport::GetVolumeRange(ULONG node, PLONG minimum, PLONG maximum, PULONG stepping) {
    if (!VolumeNode(node)) return STATUS_INVALID_PARAMETER;
    CHANNEL_PAIR* p = ChannelPair(CaptureNode(node), -1);
    if (!p) return STATUS_INVALID_PARAMETER;
    VolumeLimits(p->Block, CaptureNode(node) ? NODE_SIDE_CAPTURE : NODE_SIDE_RENDER, minimum, maximum);
    *stepping = kVolumeStepping;
    return STATUS_SUCCESS;
}

NTSTATUS WaveMiniport::GetMute(ULONG node, LONG channel, PLONG mute) {
    if (node != WAVE_NODE_MUTE || channel < -1) return STATUS_INVALID_PARAMETER;
    MixerLock g;
    if (channel == -1) {
        if (!ChannelPair(FALSE, -1)) return STATUS_INVALID_PARAMETER;
        *mute = muteAll_;
        return STATUS_SUCCESS;
    }
    CHANNEL_PAIR* p = ChannelPair(FALSE, channel);
    if (!p) return STATUS_INVALID_PARAMETER;
    *mute = p->Mute[channel & 1];
    return STATUS_SUCCESS;
}

NTSTATUS WaveMiniport::SetMute(ULONG node, LONG channel, LONG mute) {
    if (node != WAVE_NODE_MUTE || channel < -1) return STATUS_INVALID_PARAMETER;
    MixerLock g;
    const USHORT on = mute ? 1 : 0;
    if (channel == -1) {
        CHANNEL_PAIR* pairs[32];
        const ULONG n = SidePairs(FALSE, pairs, 32);
        if (!n) return STATUS_INVALID_PARAMETER;
        muteAll_ = mute;
        const USHORT both[2] = {on, on};
        for (ULONG i = 0; i < n; ++i) SetOutputMutes(pairs[i], both);
        return STATUS_SUCCESS;
    }
    CHANNEL_PAIR* p = ChannelPair(FALSE, channel);
    if (!p) return STATUS_INVALID_PARAMETER;
    USHORT words[2] = {p->Mute[0], p->Mute[1]};
    words[channel & 1] = on;
    SetOutputMutes(p, words);
    return STATUS_SUCCESS;
}

NTSTATUS WaveMiniport::NewStream(IMiniportWaveCyclicStream** stream, PUNKNOWN, POOL_TYPE, ULONG pin, BOOLEAN capture,
                                 PKSDATAFORMAT format, IDmaChannel** dma, PSERVICEGROUP* group) {
    if (!stream || !dma || !group) return STATUS_INVALID_PARAMETER;
    *stream = nullptr;
    *dma = nullptr;
    *group = nullptr;
    if (pin != (capture ? WAVE_PIN_CAPTURE : WAVE_PIN_RENDER)) return STATUS_INVALID_PARAMETER;
    if (!(capture ? input_ : output_)) return STATUS_INVALID_DEVICE_REQUEST;
    auto* port = static_cast<PPORTWAVECYCLIC>(Port());
    WaveStream* s = nullptr;
    const NTSTATUS st = WaveStream::Create(this, port, pin, capture, format, &s, dma, group);
    if (NT_SUCCESS(st)) *stream = s;
    return st;
}

WAVEFORMATEXTENSIBLE WaveMiniport::DefaultFormat(ULONG pin) const {
    const ULONG channels = PinChannels(pin);
    return PcmFormat(channels, card_->CurrentFormat.Rate, card_->CurrentFormat.Resolution, ChannelMask(channels));
}

NTSTATUS WaveMiniport::Register() {
    if (!Enabled() || Registered() || !card_) return STATUS_SUCCESS;
    MakeNames();
    // A side without pairs (a one-sided multichannel block) has no endpoint;
    // each side's endpoint has its own channel count. The audio category
    // takes the main side's.
    const bool render = PinChannels(WAVE_PIN_RENDER) != 0, capture = PinChannels(WAVE_PIN_CAPTURE) != 0;
    const WAVEFORMATEXTENSIBLE renderFormat = DefaultFormat(WAVE_PIN_RENDER);
    const WAVEFORMATEXTENSIBLE captureFormat = DefaultFormat(WAVE_PIN_CAPTURE);
    const SUBDEVICE_NAMES names{reference_, name_, render ? render_ : nullptr, capture ? capture_ : nullptr,
                                render ? &renderFormat : &captureFormat, &captureFormat};
    return RegisterSubdevice(adapter_->Instance(), static_cast<IAdapterPowerManagement*>(adapter_),
                             static_cast<IMiniportWaveCyclic*>(this), CLSID_PortWaveCyclic, names);
}

NTSTATUS WaveMiniport::Unregister() { return UnregisterSubdevice(adapter_->Instance()); }

// ---------------------------------------------------------------- MultichannelMiniport
MultichannelMiniport::MultichannelMiniport(AdapterObject* adapter, FUNCTION_BLOCK* block)
    : WaveMiniport(adapter), block_(block) {}

MultichannelMiniport::~MultichannelMiniport() = default;

NTSTATUS MultichannelMiniport::CheckBlock(const FUNCTION_BLOCK* block) {
    if (!block || block->Type != BLOCK_TYPE_MULTICHANNEL || block->NumOutputPairs + block->NumInputPairs == 0)
        return STATUS_UNSUCCESSFUL;
    const bool clocks = block->NumInputPairs ? OneClockNode(block->InputPairs, block->NumInputPairs)
                                             : OneClockNode(block->OutputPairs, block->NumOutputPairs);
    const bool buffers = BuffersInSequence(block->InputPairs, block->NumInputPairs) &&
                         BuffersInSequence(block->OutputPairs, block->NumOutputPairs);
    return clocks && buffers ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS MultichannelMiniport::Create(AdapterObject* adapter, FUNCTION_BLOCK* block, MultichannelMiniport** out) {
    *out = nullptr;
    NTSTATUS s = CheckBlock(block);
    if (!NT_SUCCESS(s)) return s;
    auto* m = new MultichannelMiniport(adapter, block);
    if (!m) return STATUS_INSUFFICIENT_RESOURCES;
    m->SetPairs(block->NumInputPairs ? block->InputPairs[0] : nullptr,
                block->NumOutputPairs ? block->OutputPairs[0] : nullptr);
    m->LinkPairs(TRUE);
    *out = m;
    return STATUS_SUCCESS;
}

void MultichannelMiniport::LinkPairs(BOOLEAN link) {
    if (link || block_->Miniport == this) block_->Miniport = link ? this : nullptr;
}

ULONG MultichannelMiniport::Channels() const {
    return 2 * (block_->NumOutputPairs ? block_->NumOutputPairs : block_->NumInputPairs);
}

ULONG MultichannelMiniport::PinChannels(ULONG pin) const {
    return 2 * (pin == WAVE_PIN_CAPTURE ? block_->NumInputPairs : block_->NumOutputPairs);
}

CHANNEL_PAIR* MultichannelMiniport::ChannelPair(BOOLEAN capture, LONG channel) const {
    const ULONG side = capture ? block_->NumInputPairs : block_->NumOutputPairs;
    CHANNEL_PAIR** pairs = capture ? block_->InputPairs : block_->OutputPairs;
    if (!side || channel < -1 || channel >= LONG(2 * side)) return nullptr;
    return channel == -1 ? pairs[0] : pairs[channel / 2];
}

ULONG MultichannelMiniport::SidePairs(BOOLEAN capture, CHANNEL_PAIR** pairs, ULONG room) const {
    const ULONG side = capture ? block_->NumInputPairs : block_->NumOutputPairs;
    CHANNEL_PAIR** from = capture ? block_->InputPairs : block_->OutputPairs;
    ULONG n = 0;
    for (; n < side && n < room; ++n) pairs[n] = from[n];
    return n;
}

void MultichannelMiniport::MakeNames() {
    // The group may have moved since the miniport was made.
    SetPairs(block_->NumInputPairs ? block_->InputPairs[0] : nullptr,
             block_->NumOutputPairs ? block_->OutputPairs[0] : nullptr);
    // Each side is named by its own pairs; the subdevice by its main side's.
    const ULONG f = card_->FirstPairNumber + block_->FirstChannel;
    const ULONG outs = block_->NumOutputPairs, ins = block_->NumInputPairs;
    const ULONG l = f + 2 * (outs ? outs : ins) - 1;
    const ULONG lOut = f + 2 * outs - 1, lIn = f + 2 * ins - 1;
    const WCHAR* product = card_->ProductName ? card_->ProductName : u"";
    pairIndex_ = f / 2;
    RtlStringCbPrintfW(reference_, sizeof reference_, u"%.4X_mchn_%.2X_%.2X_%.2X_%.6X", unsigned(CardProductId(card_)),
                       unsigned(f), unsigned(l), unsigned(card_->CurrentFormat.Resolution),
                       unsigned(card_->CurrentFormat.Rate));
    RtlStringCbPrintfW(name_, sizeof name_, u"%s Multichannel %d-%d", product, int(f + 1), int(l + 1));
    RtlStringCbPrintfW(render_, sizeof render_, u"%s DAW Out %d-%d", product, int(f + 1), int(lOut + 1));
    RtlStringCbPrintfW(capture_, sizeof capture_, u"%s DAW In %d-%d", product, int(f + 1), int(lIn + 1));
    bridge_[0] = bridge_[1] = kBridgeNameBase;
    const ULONG card = ULONG(card_->CardNumber) & 0xFFF;
    bridge_[0].Data1 |= card + 0x2000;
    bridge_[1].Data1 |= card + 0x3000;
}
