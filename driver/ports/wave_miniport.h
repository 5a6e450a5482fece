// The wave-cyclic miniport of one stereo channel-pair position of a card
// (its output pair and/or the input pair at the same place), and the
// multichannel miniport over the card's multichannel block.
//
// Each subdevice has its own copy of the filter descriptor, its pins and
// their data ranges, so that names and limits are per subdevice. Names
// are made when the subdevice is registered: a new default sample format
// or a new multichannel range gives new endpoints.
#pragma once

#include "ports/adapter_object.h"
#include "ports/miniport_base.h"
#include "ports/pc_object.h"
#include "ports/private_control.h"
#include <portcls.h>

struct CARD_CONTEXT;
struct CHANNEL_PAIR;
struct FUNCTION_BLOCK;

// The filter's pins and nodes.
enum : ULONG {
    WAVE_PIN_RENDER = 0,
    WAVE_PIN_LINE_OUT = 1,
    WAVE_PIN_CAPTURE = 2,
    WAVE_PIN_LINE_IN = 3,
    kWavePins = 4,
    WAVE_NODE_VOLUME = 0,
    WAVE_NODE_MUTE = 1,
    WAVE_NODE_LINE_IN_VOLUME = 2,
    kWaveNodes = 3,
};

// The card's 16-bit product id, from its product code.
USHORT CardProductId(const CARD_CONTEXT* card);

// A pair's volume or mute changed elsewhere (the core-interface requests):
// its stereo subdevice, and the multichannel subdevice of its group, raise
// the control change of the node.
void SignalPairControlChange(CHANNEL_PAIR* pair, ULONG node);

class WaveMiniport : public PcObject<WaveMiniport>,
                     public IMiniportWaveCyclic,
                     public IPowerNotify,
                     public IWavePrivateControl,
                     public MiniportBase {
public:
    // A stereo subdevice; either pair may be absent, not both.
    static NTSTATUS Create(AdapterObject* adapter, CHANNEL_PAIR* input, CHANNEL_PAIR* output, WaveMiniport** out);

    PC_OBJECT_UNKNOWN
    NTSTATUS QueryInterface(REFIID id, PVOID* out) override;
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    NTSTATUS DataRangeIntersection(ULONG pin, PKSDATARANGE range, PKSDATARANGE matching, ULONG outputLength,
                                   PVOID format, PULONG formatLength) override;
    NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTWAVECYCLIC port) override;
    NTSTATUS NewStream(IMiniportWaveCyclicStream** stream, PUNKNOWN outer, POOL_TYPE pool, ULONG pin, BOOLEAN capture,
                       PKSDATAFORMAT format, IDmaChannel** dma, PSERVICEGROUP* group) override;
    void PowerChangeNotify(POWER_STATE) override {}

    // The private control interface.
    NTSTATUS GetVolume(ULONG node, LONG channel, PLONG db) override;
    NTSTATUS SetVolume(ULONG node, LONG channel, LONG db) override;
    NTSTATUS GetVolumeRange(ULONG node, PLONG minimum, PLONG maximum, PULONG stepping) override;
    NTSTATUS GetMute(ULONG node, LONG channel, PLONG mute) override;
    NTSTATUS SetMute(ULONG node, LONG channel, LONG mute) override;
    void GetPinRateRange(ULONG pin, PULONG minimum, PULONG maximum) override;
    USHORT GetProductId() override;
    ULONG GetChannels() override { return 2; }
    ULONG GetPinChannels(ULONG pin) override { return PinChannels(pin); }
    ULONG GetValue() override { return value_; }
    void SetValue(ULONG value) override { value_ = value; }
    PPORTEVENTS GetPortEvents() override { return PortEvents(); }
    PSERVICEGROUP GetAdapterServiceGroup() override;

    // The channels of a pin (render: the output side, capture: the input side).
    virtual ULONG PinChannels(ULONG pin) const;
    // The multichannel block a stream opens its pairs in, nullptr for a
    // stereo subdevice.
    virtual FUNCTION_BLOCK* StreamBlock() const { return nullptr; }
    // The pair that holds a channel of a side (channel -1: the side's main
    // pair), nullptr for none.
    virtual CHANNEL_PAIR* ChannelPair(BOOLEAN capture, LONG channel) const;
    // The pairs of a side the volume and mute nodes set together.
    virtual ULONG SidePairs(BOOLEAN capture, CHANNEL_PAIR** pairs, ULONG room) const;

    // The pairs (or the block) no longer point at the miniport.
    void Unlink() { LinkPairs(FALSE); }
    // Makes the names and registers the subdevice (when enabled).
    NTSTATUS Register();
    NTSTATUS Unregister();

    CARD_CONTEXT* Card() const { return card_; }
    // The port the subdevice is bound to (its streams' port), or nullptr.
    PPORTWAVECYCLIC WavePort() const { return static_cast<PPORTWAVECYCLIC>(Port()); }
    CHANNEL_PAIR* InputPair() const { return input_; }
    CHANNEL_PAIR* OutputPair() const { return output_; }
    CHANNEL_PAIR* MainPair() const { return output_ ? output_ : input_; }
    const WCHAR* Name() const { return name_; }
    const WCHAR* ReferenceName() const { return reference_; }
    const WCHAR* RenderName() const { return render_; }
    const WCHAR* CaptureName() const { return capture_; }
    ULONG PairIndex() const { return pairIndex_; }
    ULONG MuteMask() const { return muteMask_; }
    const GUID& BridgeName(ULONG pin) const { return pin == WAVE_PIN_LINE_OUT ? bridge_[1] : bridge_[0]; }
    // The endpoint's default format of a pin (its own channel count).
    WAVEFORMATEXTENSIBLE DefaultFormat(ULONG pin = WAVE_PIN_RENDER) const;
    const PCFILTER_DESCRIPTOR& Filter() const { return filter_; }
    const KSDATARANGE_AUDIO& PinRange(ULONG pin, ULONG i) const;

    virtual ~WaveMiniport();

protected:
    explicit WaveMiniport(AdapterObject* adapter);
    // Names, bridge-pin names and the pairs in force.
    virtual void MakeNames();
    virtual ULONG Channels() const { return 2; }
    virtual ULONG MaxChannels() const { return 2; }
    // Points the pairs back at this miniport (or clears them).
    virtual void LinkPairs(BOOLEAN link);
    void SetPairs(CHANNEL_PAIR* input, CHANNEL_PAIR* output);
    void BuildDescriptor();

    AdapterObject* adapter_;
    CARD_CONTEXT* card_ = nullptr;
    CHANNEL_PAIR* input_ = nullptr;
    CHANNEL_PAIR* output_ = nullptr;
    ULONG pairIndex_ = 0;
    WCHAR name_[kSubdeviceNameChars] = {};
    WCHAR render_[kSubdeviceNameChars] = {};
    WCHAR capture_[kSubdeviceNameChars] = {};
    WCHAR reference_[kReferenceNameChars] = {};
    GUID bridge_[2] = {};  // line input, line output
    ULONG muteMask_ = 0;
    ULONG value_ = 0;
    LONG muteAll_ = 0;  // the mute last set for all channels

private:
    PCFILTER_DESCRIPTOR filter_{};
    PCPIN_DESCRIPTOR pins_[kWavePins]{};
    KSDATARANGE_AUDIO renderRanges_[2]{};
    KSDATARANGE_AUDIO captureRanges_[1]{};
    PKSDATARANGE renderRangePtrs_[2]{};
    PKSDATARANGE captureRangePtrs_[1]{};
};

class MultichannelMiniport final : public WaveMiniport {
public:
    // STATUS_UNSUCCESSFUL when the block's pairs cannot stream together:
    // one side on more than one clock node, or DMA buffers of consecutive
    // pairs not exactly one pair's buffer apart. The block points at the
    // miniport while it exists.
    static NTSTATUS Create(AdapterObject* adapter, FUNCTION_BLOCK* block, MultichannelMiniport** out);
    // The block's pairs as the subdevice needs them (also before registering again).
    static NTSTATUS CheckBlock(const FUNCTION_BLOCK* block);

    FUNCTION_BLOCK* Block() const { return block_; }
    ~MultichannelMiniport() override;

protected:
    void MakeNames() override;
    ULONG Channels() const override;
    ULONG MaxChannels() const override { return 32; }
    void LinkPairs(BOOLEAN link) override;
    ULONG PinChannels(ULONG pin) const override;
    FUNCTION_BLOCK* StreamBlock() const override { return block_; }
    CHANNEL_PAIR* ChannelPair(BOOLEAN capture, LONG channel) const override;
    ULONG SidePairs(BOOLEAN capture, CHANNEL_PAIR** pairs, ULONG room) const override;

private:
    MultichannelMiniport(AdapterObject* adapter, FUNCTION_BLOCK* block);
    FUNCTION_BLOCK* block_;
};
