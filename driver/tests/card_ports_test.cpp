// The cards' port-class side as Windows audio sees it: the subdevices the
// port class registers for each model and card order, the interface keys
// of their endpoints, their rebuilding when the settings change, the MIDI
// subdevices, the adapter's power management and service group, and the
// teardown with the card.
#include <cstdio>
#include <cstring>

#include "card_context_fixture.h"
#include "config/card_settings.h"
#include "context/context_build.h"
#include "coreif/coreif_requests.h"
#include "driver_machine.h"
#include "pair/pair.h"
#include "portcls/portcls.h"
#include "ports/adapter_object.h"
#include "ports/card_ports.h"
#include "ports/midi_miniport.h"
#include "ports/wave_miniport.h"
#include "kernel/io_user.h"
#include "kernel/pool_control.h"
#include "portcls/pc_control.h"

namespace {

std::u16string U16(const char* s) { return base::to_u16(s); }

// Formats one or two unsigned values into a wide string; b goes unused when the format has a
// single conversion. Since the format may be put together at run time, it must hold no conversions
// besides unsigned ones, and snprintf cuts the text at 95 characters.
std::u16string Printf(const char* format, unsigned a, unsigned b = 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, format, a, b);
    return U16(buf);
}

// A value of an interface's "Device Parameters" key (or of a sub-key path below it).
std::vector<UCHAR> InterfaceValue(const std::u16string& link, const char16_t* subkey, const char16_t* name,
                                  ULONG* type = nullptr) {
    // A null subkey reads the "Device Parameters" key itself; a path such as EP\0 reads below it.
    HANDLE key = testmachine::kreg::open_interface(link, subkey);
    // An interface or sub-key that does not open gives the same empty result as a missing value,
    // and *type keeps what the caller put there. A caller who must tell the two apart has to open
    // the key itself, as the MIDI test does.
    if (!key) return {};
    const std::optional<testmachine::kreg::Value> v = testmachine::kreg::value(key, name);
    // The value is already held in v, so the handle is closed before the missing-value return and
    // neither path leaves it open.
    ZwClose(key);
    if (!v) return {};
    if (type) *type = v->type;
    return v->data;
}

// Reads a REG_SZ value as text. A missing value, a value of another type or one shorter than a
// single character gives an empty string, so a comparison with the expected name then fails
// instead of reading past the data.
std::u16string InterfaceString(const std::u16string& link, const char16_t* name, const char16_t* subkey = nullptr) {
    ULONG type = 0;
    const std::vector<UCHAR> v = InterfaceValue(link, subkey, name, &type);
    // The type starts at 0, which is not REG_SZ, so a value that was not found is refused here as
    // well.
    if (v.size() < 2 || type != REG_SZ) return {};
    // The size is counted in 16-bit units and includes the stored terminator: "DAW" with its NUL
    // is 8 bytes, 4 units, and 3 once the trailing NULs are taken off.
    std::u16string s(v.size() / 2, u'\0');
    std::memcpy(s.data(), v.data(), s.size() * 2);
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    return s;
}

// The log and the floors go together. A floor counts entries from the log's beginning, so one kept
// over an emptied log would make LogOf() skip that many new entries.
void ClearSubdeviceLog() {
    pc::clear_subdevice_log();
    HandStartLogFloor().clear();
}

// Works while the card has a context. After a stop CardContextByNumber() gives null, so a caller
// who needs the device across a stop must keep the pointer from before it.
PDEVICE_OBJECT FdoOf(LONG card) { return CardContextByNumber(card)->Instance->Fdo; }

// The port-class log of one card's device since the last clear (after its
// hand start's failed PnP part): "+name" for a registration, "-name" for an
// unregistration.
std::vector<std::u16string> LogOf(PDEVICE_OBJECT fdo) {
    std::vector<std::u16string> out;
    // The floor is how many of this device's entries belong to the failed PnP part of its hand
    // start; a device without a floor has all its entries reported.
    auto floor = HandStartLogFloor().find(fdo);
    size_t skip = floor == HandStartLogFloor().end() ? 0 : floor->second;
    for (const auto& e : pc::subdevice_log()) {
        if (e.device != fdo) continue;
        // The count goes down after the device filter, so other cards' entries do not use it up.
        // With a floor of 2 and the log B, A, B, B, asking for B skips its first two entries and
        // reports the last.
        if (skip) {
            --skip;
            continue;
        }
        // Each reported entry must have succeeded. A failed one is flagged here but still listed,
        // so the comparison in the caller shows where it stood.
        EXPECT_EQ(e.status, STATUS_SUCCESS) << base::to_utf8(e.name);
        if (e.action == pc::SubdeviceAction::registered) out.push_back(u"+" + e.name);
        if (e.action == pc::SubdeviceAction::unregistered) out.push_back(u"-" + e.name);
    }
    return out;
}

// The names registered since the last clear, in log order and without their sign. A later
// unregistration does not take a name out again; for the present state the tests ask
// pc::registered_subdevices().
std::vector<std::u16string> Registered(LONG card) {
    std::vector<std::u16string> out;
    for (const auto& e : LogOf(FdoOf(card)))
        if (e[0] == u'+') out.push_back(e.substr(1));
    return out;
}

// The reference name of a stereo wave subdevice, all numbers in hexadecimal. Pair index 16 at 16
// bits and 44100 Hz on model 4780 gives 4780_0010_10_00AC44. The index counts across all cards,
// not within one.
std::u16string WaveReference(const char* pid, unsigned pairIndex, unsigned bits = 16, unsigned rate = 44100) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s_%.4X_%.2X_%.6X", pid, pairIndex, bits, rate);
    return U16(buf);
}

// The reference name of a multichannel subdevice. First and last are zero-based channels in the
// numbering of all cards, both inclusive: 48 to 63 gives 4780_mchn_30_3F_10_00AC44 with the
// default format.
std::u16string MultiReference(const char* pid, unsigned first, unsigned last, unsigned bits = 16,
                              unsigned rate = 44100) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s_mchn_%.2X_%.2X_%.2X_%.6X", pid, first, last, bits, rate);
    return U16(buf);
}

// A driver machine whose port-class logs start empty. The member m_ is built before the
// constructor's body runs, so the logs are cleared once the machine stands and nothing from an
// earlier test or from its construction is counted.
class PortsMachine {
public:
    PortsMachine() {
        ClearSubdeviceLog();
        pc::clear_port_event_log();
    }
    DriverMachine& m() { return m_; }
    BOOLEAN midi = FALSE;  // the MIDI hardware-present bit of the cards plugged next
    // Plugs and starts a card (by hand: the hardware start is not built); returns its card number.
    LONG plug(unsigned slot, uint16_t device, int revision = -1, ULONG dmaMaxChannels = 0) {
        // With 0 no value is written and the card starts with the driver's default. A limit has to
        // be in the registry before the start below, under the key of the card's number, for
        // example parameters\card0 for slot 0.
        if (dmaMaxChannels) {
            std::u16string path = std::u16string(kServiceKey) + u"\\parameters\\card" + U16(std::to_string(slot).c_str());
            EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(path.c_str())), STATUS_SUCCESS);
            EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, path.c_str(), u"DmaMaxChannels", REG_DWORD,
                                            &dmaMaxChannels, sizeof dmaMaxChannels),
                      STATUS_SUCCESS);
        }
        HandStart how;
        how.midi = midi;
        m_.plug_started(slot, device, revision, how);
        // The slot serves as the card number, which holds because the tests fill slot 0 before
        // slot 1.
        return LONG(slot);
    }

private:
    DriverMachine m_{DriverMachine::AutoClock{}};
};

// Each case starts its card on a machine of its own and compares the registered reference names,
// their order and their friendly names with what the pair and channel numbers of the case predict.
TEST(CardPorts, EachModelAndCardOrderRegistersItsWaveDevices) {
    struct Case {
        uint16_t device;
        ULONG dmaMaxChannels;  // 0: the default
        uint16_t firstCard;    // 0: this is the first card
        std::vector<ULONG> wavePairs;  // output pair numbers with a wave subdevice
        ULONG multiFirst, multiLast;   // card channels of the multichannel subdevice; 0, 0: none
    };
    // Both ends are included: range(0, 7) is eight pairs.
    auto range = [](ULONG from, ULONG to) {
        std::vector<ULONG> v;
        for (ULONG i = from; i <= to; ++i) v.push_back(i);
        return v;
    };
    // This model has pairs on both sides of the multichannel group. Pair n covers channels 2n and
    // 2n + 1, so the group's channels 16 to 31 are pairs 8 to 15, and those are the ones missing
    // between the two ranges.
    std::vector<ULONG> variant = range(0, 7);
    for (ULONG i = 16; i <= 23; ++i) variant.push_back(i);
    const Case cases[] = {
        {0x4980, 0, 0, range(0, 7), 16, 31},      {0x4981, 0, 0, range(0, 7), 16, 31},
        {0x4982, 0, 0, range(0, 7), 16, 31},      {0x4780, 0, 0, range(0, 7), 16, 31},
        {0x4782, 0, 0, range(0, 7), 16, 31},      {0x8320, 0, 0, range(0, 7), 16, 31},
        {0x8110, 0, 0, range(0, 7), 16, 31},      {0x9320, 0, 0, variant, 16, 31},
        // Fewer channels: the default group names no pair, a quarter get devices.
        {0x4780, 16, 0, range(0, 3), 0, 0},       {0x4780, 32, 0, range(0, 7), 0, 0},
        // Second cards continue the numbering after the first card's channels.
        {0x4780, 0, 0x4780, range(0, 7), 16, 31}, {0x4980, 0, 0x9320, range(0, 7), 16, 31},
    };
    for (const Case& c : cases) {
        const ModelCase& model = Model(c.device);
        SCOPED_TRACE(std::string(model.name) + " max " + std::to_string(c.dmaMaxChannels) + " after " +
                     std::to_string(c.firstCard));
        PortsMachine pm;
        LONG card = 0;
        // The first card is there to move the numbering on; the checks below look at the card
        // plugged after it.
        if (c.firstCard) {
            pm.plug(0, c.firstCard);
            card = 1;
        }
        pm.plug(unsigned(card), c.device, -1, c.dmaMaxChannels);
        CARD_CONTEXT* ctx = CardContextByNumber(card);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(ctx->StartResult, 1);
        const ULONG base = ctx->FirstPairNumber;  // the card's first channel in the numbering of all cards
        std::vector<std::u16string> expected;
        // The base is counted in channels while the name takes a pair index. On a second card with
        // base 32, pair 3 starts at channel 38 and gets index 19, written 0013.
        for (ULONG pair : c.wavePairs) expected.push_back(WaveReference(model.pid, (base + 2 * pair) / 2));
        if (c.multiLast)
            expected.push_back(MultiReference(model.pid, base + c.multiFirst, base + c.multiLast));
        // The comparison includes the order: the stereo devices by rising pair, then the
        // multichannel one.
        EXPECT_EQ(Registered(card), expected);
        // The log shows that the registrations happened; this shows that they are all still in
        // place.
        EXPECT_EQ(pc::registered_subdevices(FdoOf(card)), expected);

        // The names Windows shows for them, per interface category.
        for (size_t i = 0; i < c.wavePairs.size(); ++i) {
            // Channels are zero-based inside and shown from 1. The width of 3 pads the first
            // number, so n = 32 reads "DAW  33-34" with two spaces.
            const ULONG n = base + 2 * c.wavePairs[i];
            const auto links = pc::subdevice_interfaces(FdoOf(card), expected[i]);
            ASSERT_EQ(links.size(), 3u);
            EXPECT_EQ(InterfaceString(links[0], u"FriendlyName"), Printf("DAW %3u-%u", n + 1, n + 2));
            EXPECT_EQ(InterfaceString(links[1], u"FriendlyName"), Printf("DAW Out %3u-%u", n + 1, n + 2));
            EXPECT_EQ(InterfaceString(links[2], u"FriendlyName"), Printf("DAW In %3u-%u", n + 1, n + 2));
        }
        if (c.multiLast) {
            const auto links = pc::subdevice_interfaces(FdoOf(card), expected.back());
            ASSERT_EQ(links.size(), 3u);
            // The product name becomes part of the format string, so it must not contain a percent
            // sign.
            const std::string product = base::to_utf8(ctx->ProductName);
            const unsigned f = base + c.multiFirst + 1, l = base + c.multiLast + 1;
            EXPECT_EQ(InterfaceString(links[0], u"FriendlyName"), Printf((product + " Multichannel %u-%u").c_str(), f, l));
            EXPECT_EQ(InterfaceString(links[1], u"FriendlyName"), Printf((product + " DAW Out %u-%u").c_str(), f, l));
            EXPECT_EQ(InterfaceString(links[2], u"FriendlyName"), Printf((product + " DAW In %u-%u").c_str(), f, l));
        }
        // Shutting down explicitly, before the machine goes out of scope, lets its report be
        // checked; an empty string is the expected outcome.
        EXPECT_EQ(pm.m().shutdown(), "");
    }
}

// The names are written out here instead of built with the reference helpers, so a mistake shared
// by the helpers and the driver would still show.
TEST(CardPorts, NamesOfTheFirstAndSecondCardAsWindowsShowsThem) {
    PortsMachine pm;
    pm.plug(0, 0x4780);
    pm.plug(1, 0x4780);
    const auto first = Registered(0);
    const auto second = Registered(1);
    // Eight stereo pairs and one multichannel group.
    ASSERT_EQ(first.size(), 9u);
    ASSERT_EQ(second.size(), 9u);
    EXPECT_EQ(first[0], u"4780_0000_10_00AC44");
    EXPECT_EQ(first[7], u"4780_0007_10_00AC44");
    EXPECT_EQ(first[8], u"4780_mchn_10_1F_10_00AC44");
    // The first card takes 32 channels, so the second starts at pair index 16, hexadecimal 10. Its
    // group of channels 16 to 31 becomes 48 to 63, hexadecimal 30 to 3F.
    EXPECT_EQ(second[0], u"4780_0010_10_00AC44");
    EXPECT_EQ(second[8], u"4780_mchn_30_3F_10_00AC44");
    const auto links = pc::subdevice_interfaces(FdoOf(1), second[0]);
    ASSERT_FALSE(links.empty());
    EXPECT_EQ(InterfaceString(links[0], u"FriendlyName"), u"DAW  33-34");
    EXPECT_EQ(InterfaceString(pc::subdevice_interfaces(FdoOf(0), first[8])[0], u"FriendlyName"),
              u"Tavrin ZX8 Multichannel 17-32");
    EXPECT_EQ(pm.m().shutdown(), "");
}

TEST(CardPorts, EndpointKeysAndFiltersOfTheSubdevices) {
    PortsMachine pm;
    pm.plug(0, 0x4780);
    CARD_CONTEXT* ctx = CardContextByNumber(0);
    const auto names = Registered(0);
    ASSERT_EQ(names.size(), 9u);
    struct Expect {
        std::u16string name;
        USHORT channels;
        ULONG mask;
    } const expects[] = {{names[0], 2, 3}, {names[8], 16, 0}};
    for (const Expect& e : expects) {
        SCOPED_TRACE(base::to_utf8(e.name));
        // The values are checked on each interface of the subdevice, since each has a "Device
        // Parameters" key of its own.
        for (const auto& link : pc::subdevice_interfaces(FdoOf(0), e.name)) {
            EXPECT_EQ(InterfaceString(link, u"CLSID"), u"{17CCA71B-ECD7-11D0-B908-00A0C9223196}");
            EXPECT_EQ(InterfaceString(link, u"{1DA5D803-D492-4EDD-8C23-E0C0FFEE7F0E},2", u"EP\\0"),
                      u"{00000000-0000-0000-0000-000000000000}");
            ULONG type = 0;
            const auto blob = InterfaceValue(link, u"EP\\0", u"{E4870E26-3CC5-4CD2-BA46-CA0A9A70ED04},3", &type);
            // An 8-byte header followed by the 40 bytes of a WAVEFORMATEXTENSIBLE.
            ASSERT_EQ(blob.size(), 48u);
            EXPECT_EQ(type, ULONG(REG_BINARY));
            const UCHAR header[8] = {0x41, 0, 0, 0, 0x28, 0, 0, 0};
            EXPECT_EQ(std::memcmp(blob.data(), header, 8), 0);
            WAVEFORMATEXTENSIBLE f;
            // Copied out instead of cast, because a byte buffer is not an object of this type and
            // the format starts 8 bytes into it.
            std::memcpy(&f, blob.data() + 8, sizeof f);
            EXPECT_EQ(f.Format.wFormatTag, 0xFFFE);
            EXPECT_EQ(f.Format.nChannels, e.channels);
            EXPECT_EQ(f.Format.nSamplesPerSec, 44100u);
            // Two bytes a sample for each channel: 4 bytes a frame for the stereo device, 32 for
            // the 16-channel one, which makes 1411200 bytes a second at 44100 Hz.
            EXPECT_EQ(f.Format.nBlockAlign, 2 * e.channels);
            EXPECT_EQ(f.Format.nAvgBytesPerSec, 2u * e.channels * 44100);
            EXPECT_EQ(f.Format.wBitsPerSample, 16);
            // The size of what follows the 18-byte WAVEFORMATEX; together they make the 40 bytes
            // copied above.
            EXPECT_EQ(f.Format.cbSize, 22);
            EXPECT_EQ(f.Samples.wValidBitsPerSample, 16);
            EXPECT_EQ(f.dwChannelMask, e.mask);
            EXPECT_TRUE(f.SubFormat == KSDATAFORMAT_SUBTYPE_PCM);
        }
    }
    // The pair at card channel 6 (pair index 3) names its bridge pins by its position.
    auto* wave = static_cast<WaveMiniport*>(FindOutputPair(ctx, 3)->Miniport);
    ASSERT_NE(wave, nullptr);
    EXPECT_EQ(wave->PairIndex(), 3u);
    // One miniport object serves the output pair and the input pair of the same index, so both
    // point to it.
    EXPECT_EQ(FindPair(ctx, PAIR_INPUT, 3)->Miniport, wave);
    const PCFILTER_DESCRIPTOR& filter = wave->Filter();
    ASSERT_EQ(filter.PinCount, 4u);
    // The pair index stands in the low digits of the first field, here 3, and 0x1000 more sets the
    // line-out name apart from the line-in name. The rest of the GUID is the same for both.
    const GUID lineIn = {0x38F10003, 0x4979, 0x11ED, {0x93, 0x82, 0x8C, 0x1F, 0x64, 0xFB, 0x00, 0x00}};
    const GUID lineOut = {0x38F11003, 0x4979, 0x11ED, {0x93, 0x82, 0x8C, 0x1F, 0x64, 0xFB, 0x00, 0x00}};
    EXPECT_TRUE(*filter.Pins[WAVE_PIN_LINE_IN].KsPinDescriptor.Name == lineIn);
    EXPECT_TRUE(*filter.Pins[WAVE_PIN_LINE_OUT].KsPinDescriptor.Name == lineOut);
    // Render has a second data range, the DirectSound one checked at index 1 below; capture does
    // with one.
    EXPECT_EQ(filter.Pins[WAVE_PIN_RENDER].KsPinDescriptor.DataRangesCount, 2u);
    EXPECT_EQ(filter.Pins[WAVE_PIN_RENDER].MaxFilterInstanceCount, 1u);
    EXPECT_EQ(filter.Pins[WAVE_PIN_CAPTURE].KsPinDescriptor.DataRangesCount, 1u);
    // The description port class took carries the pair's present rate range.
    ULONG presentMin = 0, presentMax = 0;
    GetPairRateRange(FindOutputPair(ctx, 3), &presentMin, &presentMax);
    // The fixed number anchors the comparisons that follow: without it a pair and a pin that both
    // reported 0 would agree.
    EXPECT_EQ(presentMax, 192000u);
    EXPECT_EQ(wave->PinRange(WAVE_PIN_RENDER, 1).MaximumSampleFrequency, presentMax);
    EXPECT_EQ(wave->PinRange(WAVE_PIN_RENDER, 1).MinimumSampleFrequency, presentMin);
    EXPECT_TRUE(wave->PinRange(WAVE_PIN_RENDER, 1).DataRange.Specifier == KSDATAFORMAT_SPECIFIER_DSOUND);
    EXPECT_EQ(wave->PinRange(WAVE_PIN_CAPTURE, 0).MaximumSampleFrequency, presentMax);
    EXPECT_EQ(wave->PinRange(WAVE_PIN_CAPTURE, 0).MaximumChannels, 2u);
    // One bit for each channel: 2 channels give 3, and the group of 16 gives 0xFFFF below.
    EXPECT_EQ(wave->MuteMask(), 3u);
    // The node ids 0, 1 and 2 are what the property tests address as volume, mute and line-in
    // volume.
    EXPECT_EQ(filter.NodeCount, 3u);
    EXPECT_EQ(filter.ConnectionCount, 5u);
    // The multichannel subdevice: 16 channels, bridge pins named by the card number.
    auto* multi = static_cast<MultichannelMiniport*>(ctx->Blocks[BLOCK_MULTICHANNEL]->Miniport);
    ASSERT_NE(multi, nullptr);
    // The data range goes up to 32 channels, above the 16 this group has; the group's own width
    // shows in its mute mask instead.
    EXPECT_EQ(multi->PinRange(WAVE_PIN_RENDER, 0).MaximumChannels, 32u);
    EXPECT_EQ(multi->BridgeName(WAVE_PIN_LINE_IN).Data1, 0x38F12000u);
    EXPECT_EQ(multi->BridgeName(WAVE_PIN_LINE_OUT).Data1, 0x38F13000u);
    EXPECT_EQ(multi->MuteMask(), 0xFFFFu);
    EXPECT_EQ(pm.m().shutdown(), "");
}

// What a settings change does to a ZX8's subdevices, as the port-class log shows it.
TEST(CardPorts, SettingsChangesRebuildTheSubdevicesOnlyWhenNeeded) {
    // The expected log entries of several stereo pairs, with '-' for taken down and '+' for
    // registered.
    auto wave = [](std::initializer_list<unsigned> pairs, char sign, unsigned bits = 16, unsigned rate = 44100) {
        std::vector<std::u16string> v;
        for (unsigned p : pairs) v.push_back(std::u16string(1, char16_t(sign)) + WaveReference("4780", p, bits, rate));
        return v;
    };
    auto join = [](std::vector<std::vector<std::u16string>> parts) {
        std::vector<std::u16string> v;
        for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    // The group's name before any change. It holds the channel range and the format, so a change
    // of either calls for a new name and thus a new registration.
    const std::u16string oldMulti = MultiReference("4780", 16, 31);
    struct Case {
        const char* what;
        void (*change)(TCardConfig&);
        int revision;  // -1: a supported card; 3: firmware-update-only
        // The exact entries in order. An empty list means that the change must leave the
        // subdevices alone, even where the settings are saved.
        std::vector<std::u16string> log;
        bool saves;
    };
    // A group setting is a first pair and a number of pairs: {0, 4} covers channels 0 to 7. Pairs
    // 0 to 3 then lose their devices to the group, pairs 8 to 15 gain devices as the old group
    // frees them, and pairs 4 to 7 keep theirs and do not show in the log. A device limit of 3
    // takes down pairs 3 to 7 but not the group, which the limit does not count.
    const Case cases[] = {
        {"format", [](TCardConfig& b) { b.DefaultSampleFormat = {24, 48000}; }, -1,
         join({wave({0, 1, 2, 3, 4, 5, 6, 7}, '-'), {u"-" + oldMulti},
               wave({0, 1, 2, 3, 4, 5, 6, 7}, '+', 24, 48000), {u"+" + MultiReference("4780", 16, 31, 24, 48000)}}),
         true},
        {"multichannel", [](TCardConfig& b) { b.MultiChnCfg[0] = {0, 4}; }, -1,
         join({{u"-" + oldMulti}, wave({0, 1, 2, 3}, '-'), wave({8, 9, 10, 11, 12, 13, 14, 15}, '+'),
               {u"+" + MultiReference("4780", 0, 7)}}),
         true},
        {"format and multichannel",
         [](TCardConfig& b) {
             // Both changes come in one block and must give one rebuild. The rate is in every
             // name, so all nine devices go; the group {12, 4} then covers channels 24 to 31 and
             // pairs 0 to 11 come back as stereo devices.
             b.DefaultSampleFormat.Rate = 96000;
             b.MultiChnCfg[0] = {12, 4};
         },
         -1,
         join({wave({0, 1, 2, 3, 4, 5, 6, 7}, '-'), {u"-" + oldMulti},
               wave({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, '+', 16, 96000),
               {u"+" + MultiReference("4780", 24, 31, 16, 96000)}}),
         true},
        {"device limit", [](TCardConfig& b) { b.MaxWdmDevs = 3; }, -1, wave({3, 4, 5, 6, 7}, '-'), true},
        {"clock mode", [](TCardConfig& b) { b.ClockMode = _cm48; }, -1, {}, true},
        {"same block", [](TCardConfig&) {}, -1, {}, true},
        {"firmware-update-only", [](TCardConfig& b) { b.DefaultSampleFormat.Resolution = 32; }, 3, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PortsMachine pm;
        pm.plug(0, 0x4780, c.revision);
        CARD_CONTEXT* ctx = CardContextByNumber(0);
        ASSERT_NE(ctx, nullptr);
        // Drops the registrations of the start, so that the log holds what the settings change
        // does and nothing else.
        ClearSubdeviceLog();
        TCardConfig block;
        // The whole block is read, changed in one place and handed back, so the fields a case does
        // not touch keep their present values and cannot cause a rebuild.
        GetCardConfig(ctx, &block);
        c.change(block);
        SetCardSettings(ctx, &block);
        EXPECT_EQ(LogOf(FdoOf(0)), c.log);
        // The card's key holds no values unless the block was saved, so an empty key stands for a
        // change that was not stored. Passing the same block back is still stored.
        EXPECT_EQ(KeyValueNames((std::u16string(kServiceKey) + u"\\parameters\\card0").c_str()).empty(), !c.saves);
        EXPECT_EQ(pm.m().shutdown(), "");
    }
}

TEST(CardPorts, MidiSubdevicesTakeTheAdapterSlots) {
    struct Case {
        int revision;
        BOOLEAN midiHardware;
        std::vector<std::u16string> registered;
    } const cases[] = {
        // A started card without MIDI hardware has none.
        {-1, FALSE, {}},
        {-1, TRUE, {u"tavrinzx8_midi_0100", u"tavrinzx8_midi_0101"}},
        // Firmware-update-only: two MIDI subdevices and no wave subdevice.
        {3, FALSE, {u"tavrinzx8_midi_0100", u"tavrinzx8_midi_0101"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.revision) + " " + std::to_string(c.midiHardware));
        PortsMachine pm;
        // The first card starts without MIDI hardware; the setting changed on the next line
        // applies to the second card, the one under test.
        pm.plug(0, 0x4780);
        pm.midi = c.midiHardware;
        pm.plug(1, 0x4780, c.revision);
        CARD_CONTEXT* ctx = CardContextByNumber(1);
        ASSERT_NE(ctx, nullptr);
        std::vector<std::u16string> midi;
        for (const auto& name : Registered(1))
            if (name.find(u"_midi_") != std::u16string::npos) midi.push_back(name);
            else EXPECT_EQ(c.revision, -1) << "a wave subdevice on a firmware-update-only card";
        EXPECT_EQ(midi, c.registered);
        AdapterObject* adapter = CardAdapter(ctx->Instance);
        ASSERT_NE(adapter, nullptr);
        for (ULONG i = 0; i < 2; ++i) {
            MidiMiniport* m = adapter->MidiSlot(i);
            // The two slots are filled together or are both empty.
            ASSERT_EQ(m != nullptr, !c.registered.empty());
            if (!m) continue;
            // Card 1 gets the numbers 3 and 4 although card 0 registered no MIDI subdevice: the
            // numbers follow from the card, two for each, not from how many exist.
            EXPECT_EQ(m->Name(), Printf("Tavrin ZX8 Midi %u", i + 3));
            const auto links = pc::subdevice_interfaces(FdoOf(1), m->ReferenceName());
            ASSERT_EQ(links.size(), 3u);  // audio, render, capture: both port records
            EXPECT_EQ(InterfaceString(links[0], u"FriendlyName"), Printf("Tavrin ZX8 Midi %u", i + 3));
            EXPECT_EQ(InterfaceString(links[1], u"FriendlyName"), Printf("Tavrin 8/ZX8 Midi Out %u", i + 3));
            EXPECT_EQ(InterfaceString(links[2], u"FriendlyName"), Printf("Tavrin 8/ZX8 Midi In %u", i + 3));
            // "EP\0" exists without the endpoint values.
            EXPECT_TRUE(InterfaceValue(links[0], u"EP\\0", u"{E4870E26-3CC5-4CD2-BA46-CA0A9A70ED04},3").empty());
            // The key is opened step by step because InterfaceValue() gives an empty result for a
            // missing key and for a missing value alike, and here the key has to exist.
            UNICODE_STRING l;
            RtlInitUnicodeString(&l, links[0].c_str());
            HANDLE key = nullptr;
            ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&l, KEY_READ, &key), STATUS_SUCCESS);
            UNICODE_STRING n;
            RtlInitUnicodeString(&n, u"EP\\0");
            OBJECT_ATTRIBUTES oa;
            InitializeObjectAttributes(&oa, &n, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, key, nullptr);
            HANDLE ep = nullptr;
            EXPECT_EQ(ZwOpenKey(&ep, KEY_READ, &oa), STATUS_SUCCESS);
            // A failed open leaves ep null, and closing is skipped so that the failed check above
            // is the one reported.
            if (ep) ZwClose(ep);
            ZwClose(key);
        }
        EXPECT_EQ(pm.m().shutdown(), "");
    }
}

TEST(CardPorts, StopStartAndRemovalLeaveNoSubdeviceBehind) {
    PortsMachine pm;
    pm.midi = TRUE;
    pm.plug(0, 0x4780);
    const auto names = pc::registered_subdevices(FdoOf(0));
    // Eight stereo devices, the multichannel group and two MIDI subdevices.
    ASSERT_EQ(names.size(), 11u);
    const auto links = pc::subdevice_interfaces(FdoOf(0), names[0]);
    ASSERT_EQ(links.size(), 3u);
    // STOP then START: the card's subdevices go and come back under the same names.
    PDEVICE_OBJECT fdo = FdoOf(0);
    // Marks where the stop's entries begin, so that the count below leaves out anything logged
    // earlier.
    const size_t beforeStop = pc::subdevice_log().size();
    ASSERT_EQ(kernel::io::send_irp(FdoOf(0), IRP_MJ_PNP, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(CardContextByNumber(0), nullptr);
    const auto stopLog = pc::subdevice_log();
    size_t unregistered = 0;
    for (size_t i = beforeStop; i < stopLog.size(); ++i)
        if (stopLog[i].device == fdo && stopLog[i].action == pc::SubdeviceAction::unregistered) ++unregistered;
    EXPECT_EQ(unregistered, 11u);
    HandStart how;
    // The restart must ask for MIDI again: without it two of the eleven names would be missing
    // from the comparison.
    how.midi = TRUE;
    ASSERT_NE(pm.m().restart_by_hand(0, how), nullptr);
    ASSERT_NE(CardContextByNumber(0), nullptr);
    EXPECT_EQ(pc::registered_subdevices(FdoOf(0)), names);
    // Removal: the driver unregisters everything before port class drops what is left.
    ASSERT_EQ(pm.m().unplug(0), STATUS_SUCCESS);
    for (const auto& e : pc::subdevice_log()) EXPECT_NE(e.action, pc::SubdeviceAction::dropped_at_remove);
    // These links were gathered while the first stereo device was registered. Once it is gone,
    // setting their state has to fail because the interface is no longer known.
    for (const auto& link : links) {
        UNICODE_STRING l;
        RtlInitUnicodeString(&l, link.c_str());
        EXPECT_EQ(IoSetDeviceInterfaceState(&l, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    }
    // Checked after the removal and before the machine's shutdown, so the removal alone has to
    // have given back the driver's memory.
    for (ULONG tag : kDriverPoolTags) EXPECT_EQ(kernel::pool::live_count(tag), 0u) << std::hex << tag;
    EXPECT_EQ(pm.m().shutdown(), "");
}

TEST(CardPorts, AdapterPowerManagement) {
    PortsMachine pm;
    pm.plug(0, 0x4780);
    PADAPTERPOWERMANAGEMENT power = pc::adapter_power_management(FdoOf(0));
    ASSERT_NE(power, nullptr);
    AdapterObject* adapter = CardAdapter(CardContextByNumber(0)->Instance);
    // The adapter object is itself the power management interface given to port class. The cast
    // turns the pointer into that interface's address before the comparison.
    EXPECT_EQ(static_cast<IAdapterPowerManagement*>(adapter), power);
    auto state = [](DEVICE_POWER_STATE s) {
        POWER_STATE p;
        p.DeviceState = s;
        return p;
    };
    // The counts are running totals, so each row depends on those before it. From D0 or D1 a
    // change to D2 or D3 suspends once, moving between D3 and D2 adds nothing, and D0 resumes only
    // after a suspend.
    struct Step {
        DEVICE_POWER_STATE to;
        ULONG suspends, resumes;  // after the step
    } const steps[] = {
        {PowerDeviceD1, 0, 0},           // only recorded
        {PowerDeviceD1, 0, 0},           // the same state: ignored
        {PowerDeviceD3, 1, 0},           //
        {PowerDeviceD2, 1, 0},           // already suspended
        {PowerDeviceUnspecified, 1, 0},  // not a D state
        {PowerDeviceD0, 1, 1},           //
        {PowerDeviceD2, 2, 1},           //
        {PowerDeviceD0, 2, 2},
    };
    for (const Step& s : steps) {
        // Read before the call, because an unspecified state must leave the recorded one as it
        // was. The other steps record their state even when nothing is suspended or resumed.
        const DEVICE_POWER_STATE before = adapter->PowerState();
        power->PowerChangeState(state(s.to));
        EXPECT_EQ(adapter->Suspends(), s.suspends) << s.to;
        EXPECT_EQ(adapter->Resumes(), s.resumes) << s.to;
        EXPECT_EQ(adapter->PowerState(), s.to == PowerDeviceUnspecified ? before : s.to);
    }
    EXPECT_FALSE(CardContextByNumber(0)->Suspending);
    EXPECT_EQ(power->QueryPowerChangeState(state(PowerDeviceD3)), STATUS_SUCCESS);
    EXPECT_EQ(power->QueryPowerChangeState(state(PowerDeviceMaximum)), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(power->QueryDeviceCapabilities(nullptr), STATUS_SUCCESS);
    EXPECT_EQ(pm.m().shutdown(), "");
}

// A service group member that writes its id to a shared list when served. It lives on the stack,
// so Release() only counts and does not delete; the count starts at 1 for the test's own reference
// and can still be read after the group is gone.
struct CountingSink final : IServiceSink {
    LONG refs = 1;
    std::vector<int>* order;
    int id;
    IServiceGroup* reenter = nullptr;
    CountingSink(std::vector<int>* o, int i) : order(o), id(i) {}
    NTSTATUS QueryInterface(REFIID, PVOID*) override { return STATUS_NOT_IMPLEMENTED; }
    ULONG AddRef() override { return ULONG(++refs); }
    ULONG Release() override { return ULONG(--refs); }
    void RequestService() override {
        order->push_back(id);
        if (reenter) reenter->RequestService();  // finds the group busy
    }
};

TEST(CardPorts, ServiceGroupServesItsMembersInOrderOnce) {
    testmachine::Kernel k;
    ServiceGroup* group = nullptr;
    ASSERT_EQ(ServiceGroup::Create(&group), STATUS_SUCCESS);
    std::vector<int> order;
    CountingSink a(&order, 1), b(&order, 2), c(&order, 3);
    // The second member calls the group again in the middle of its service. If the group served
    // its members anew, the list would hold repeated ids instead of 1, 2, 3.
    b.reenter = group;
    for (CountingSink* s : {&a, &b, &c}) ASSERT_EQ(group->AddMember(s), STATUS_SUCCESS);
    // The test's own reference and the one the group took when the member was added.
    EXPECT_EQ(a.refs, 2);
    group->RequestService();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    group->RemoveMember(&b);
    EXPECT_EQ(b.refs, 1);
    order.clear();
    group->RequestService();
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    IServiceSink* sink = nullptr;
    ASSERT_EQ(group->QueryInterface(IID_IServiceSink, reinterpret_cast<PVOID*>(&sink)), STATUS_SUCCESS);
    // The query added a reference to the group. It has to go first, or the release below would not
    // be the last and the members would stay referenced.
    sink->Release();
    group->Release();  // the last reference: members released
    EXPECT_EQ(a.refs, 1);
    EXPECT_EQ(c.refs, 1);
    kernel::pool::fail_nth_allocation(1);
    EXPECT_EQ(ServiceGroup::Create(&group), STATUS_INSUFFICIENT_RESOURCES);
    // Cleared before the teardown so that no later allocation is affected.
    kernel::pool::clear_failures();
    for (ULONG tag : kDriverPoolTags) EXPECT_EQ(kernel::pool::live_count(tag), 0u) << std::hex << tag;
    EXPECT_EQ(k.shutdown().leak_report, "");
}

TEST(CardPorts, ControlChangeReachesWindowsOnlyFromARegisteredSubdevice) {
    PortsMachine pm;
    pm.plug(0, 0x4780);
    CARD_CONTEXT* ctx = CardContextByNumber(0);
    auto* wave = static_cast<WaveMiniport*>(FindOutputPair(ctx, 2)->Miniport);
    ASSERT_NE(wave, nullptr);
    // Pair 2 has a registered subdevice, so the signal arrives as one event for its mute node,
    // under the subdevice's reference name.
    wave->SignalControlChange(WAVE_NODE_MUTE);
    auto log = pc::port_event_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].subdevice, wave->ReferenceName());
    EXPECT_TRUE(log[0].set == KSEVENTSETID_AudioControlChange);
    EXPECT_EQ(log[0].id, KSEVENT_CONTROL_CHANGE);
    EXPECT_TRUE(log[0].node_event);
    EXPECT_EQ(log[0].node, ULONG(WAVE_NODE_MUTE));
    EXPECT_FALSE(log[0].pin_event);
    // Verbs of the event handler.
    EXPECT_EQ(wave->HandleEvent(PCEVENT_VERB_REMOVE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(wave->HandleEvent(PCEVENT_VERB_SUPPORT, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(wave->HandleEvent(PCEVENT_VERB_ADD, nullptr), STATUS_UNSUCCESSFUL);
    // 3 is the add and remove bits together, not a single verb.
    EXPECT_EQ(wave->HandleEvent(3, nullptr), STATUS_INVALID_PARAMETER);
    // A pair that lost its device raises nothing.
    TCardConfig block;
    GetCardConfig(ctx, &block);
    // A limit of 2 keeps the devices of pairs 0 and 1, so pair 2 loses the miniport held in wave;
    // that pointer is not used from here on.
    block.MaxWdmDevs = 2;
    SetCardSettings(ctx, &block);
    EXPECT_EQ(FindOutputPair(ctx, 2)->Miniport, nullptr);
    auto* kept = static_cast<WaveMiniport*>(FindOutputPair(ctx, 1)->Miniport);
    ASSERT_NE(kept, nullptr);
    // A miniport that exists but is switched off must stay silent too. It is switched on again
    // afterwards so that the teardown finds it as it was.
    kept->SetEnabled(FALSE);
    kept->SignalControlChange(WAVE_NODE_VOLUME);
    kept->SetEnabled(TRUE);
    // Still the one event from the beginning.
    EXPECT_EQ(pc::port_event_log().size(), 1u);
    EXPECT_EQ(pm.m().shutdown(), "");
}

TEST(CardPorts, AMultichannelGroupThatCannotStreamTogetherHasNoSubdevice) {
    struct Case {
        const char* what;
        // Breaks one condition of a working group in place, so a refusal can be put down to that
        // condition.
        void (*spoil)(FUNCTION_BLOCK* mc);
    } const cases[] = {
        {"buffers out of sequence", [](FUNCTION_BLOCK* mc) { mc->OutputPairs[3]->BufferStart += 1; }},
        {"no buffers", [](FUNCTION_BLOCK* mc) { mc->InputPairs[1]->BufferStart = nullptr; }},
        {"inputs on two clock nodes",
         [](FUNCTION_BLOCK* mc) {
             // Static because the pair keeps the pointer after the lambda returns. The counter is
             // a copy of the first input pair's with another node, so the clock node is the one
             // thing that differs.
             static CLOCK_NODE other{};
             static PAIR_COUNTER counter{};
             counter = *mc->InputPairs[0]->Counter;
             counter.Node = &other;
             mc->InputPairs[2]->Counter = &counter;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PortsMachine pm;
        pm.plug(0, 0x4780);
        CARD_CONTEXT* ctx = CardContextByNumber(0);
        FUNCTION_BLOCK* mc = ctx->Blocks[BLOCK_MULTICHANNEL];
        ASSERT_NE(mc->Miniport, nullptr);
        EXPECT_EQ(MultichannelMiniport::CheckBlock(mc), STATUS_SUCCESS);
        // Kept before the spoiling, since one case replaces this pointer with a test object; it is
        // put back before the shutdown so that the teardown works on the driver's own counter.
        PAIR_COUNTER* counter = mc->InputPairs[2]->Counter;
        c.spoil(mc);
        // The check refuses the group at once, but the registered subdevice stays until the
        // settings change below rebuilds the devices.
        EXPECT_EQ(MultichannelMiniport::CheckBlock(mc), STATUS_UNSUCCESSFUL);
        // The next rebuild of the subdevices drops it.
        ClearSubdeviceLog();
        TCardConfig block;
        GetCardConfig(ctx, &block);
        // A new rate changes every reference name and so forces the rebuild, in which the group is
        // checked again.
        block.DefaultSampleFormat.Rate = 48000;
        SetCardSettings(ctx, &block);
        EXPECT_EQ(mc->Miniport, nullptr);
        for (const auto& name : pc::registered_subdevices(FdoOf(0)))
            EXPECT_EQ(name.find(u"mchn"), std::u16string::npos);
        // The stereo pairs are rebuilt as usual; losing the group takes none of them along.
        EXPECT_EQ(pc::registered_subdevices(FdoOf(0)).size(), 8u);
        mc->InputPairs[2]->Counter = counter;
        EXPECT_EQ(pm.m().shutdown(), "");
    }
}

}  // namespace

namespace {

// Every allocation of the port registration failing in turn: the
// registration fails, unless the allocation was for an interface value,
// whose write is skipped; either way the removal takes down what was
// registered and leaves nothing behind.
TEST(CardPorts, AFailedRegistrationIsTornDownByWhatWasRegistered) {
    size_t failed = 0;
    bool pastThePorts = false;
    // Each round starts a fresh machine and fails one later allocation, until a round gets through
    // without meeting its failure. The bound of 1000 stops a loop that would not end, and the
    // check after it catches that case.
    for (size_t failAt = 1; failAt < 1000 && !pastThePorts; ++failAt) {
        SCOPED_TRACE("allocation " + std::to_string(failAt));
        PortsMachine pm;
        HandStart how;
        how.midi = TRUE;
        // The start leaves the ports out, so the registration can be called alone below with the
        // failure armed for it.
        how.ports = false;
        CARD_INSTANCE* instance = pm.m().plug_started(0, 0x4780, -1, how);
        ASSERT_NE(instance, nullptr);
        // The total of allocations made so far over all pool tags; the difference of two readings
        // is what the registration took.
        auto allocations = [] {
            size_t n = 0;
            for (const auto& t : kernel::pool::all_stats()) n += t.total_allocations;
            return n;
        };
        const size_t before = allocations();
        // Counted on this thread alone, so that allocations made elsewhere at the same time do not
        // shift which one fails.
        kernel::pool::fail_nth_allocation_on_this_thread(failAt);
        const NTSTATUS s = RegisterCardPorts(instance);
        // Disarmed before the removal, which has to run without failures whether or not the armed
        // one was met.
        kernel::pool::clear_failures();
        if (!NT_SUCCESS(s)) ++failed;
        // The failure fell past the registration: it ran whole.
        if (allocations() - before + 1 < failAt) {
            pastThePorts = true;
            EXPECT_EQ(s, STATUS_SUCCESS);
            EXPECT_EQ(pc::registered_subdevices(FdoOf(0)).size(), 11u);
        }
        EXPECT_EQ(pm.m().unplug(0), STATUS_SUCCESS);
        for (const auto& e : pc::subdevice_log()) EXPECT_NE(e.action, pc::SubdeviceAction::dropped_at_remove);
        EXPECT_EQ(pm.m().shutdown(), "");
    }
    EXPECT_TRUE(pastThePorts);
    EXPECT_GE(failed, 11u);  // at least one per subdevice
}

// A start that fails after its port registration began leaves no
// subdevice: the ASIO step (its first allocation fails) fails the card
// with -32.
TEST(CardPorts, AStartFailingAfterTheRegistrationLeavesNoSubdevice) {
    PortsMachine pm;
    HandStart how;
    how.ports = false;
    CARD_INSTANCE* instance = pm.m().plug_started(0, 0x4780, -1, how);
    ASSERT_NE(instance, nullptr);
    const size_t before = pc::subdevice_log().size();
    // Starts as success, so the failure code checked below must have been set by the call.
    LONG result = START_OK;
    kernel::pool::fail_nth_allocation(1);  // the ASIO step comes first
    EXPECT_EQ(InitAudioAPIs(instance, &result), STATUS_UNSUCCESSFUL);
    kernel::pool::clear_failures();
    EXPECT_EQ(result, START_NO_ASIO);
    const auto log = pc::subdevice_log();
    size_t registered = 0;
    for (size_t i = before; i < log.size(); ++i)
        if (log[i].action == pc::SubdeviceAction::registered) ++registered;
    // Nine devices were registered although the ASIO step failed, and none is left when the call
    // returns: the failing start takes them down itself, before any removal.
    EXPECT_EQ(registered, 9u);  // the registration ran
    EXPECT_TRUE(pc::registered_subdevices(FdoOf(0)).empty());
    EXPECT_EQ(pm.m().unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(pm.m().shutdown(), "");
}

}  // namespace

namespace {

// A property request through the kernel-streaming path on a subdevice's
// filter: its status and the size it answered.
struct KsAnswer {
    NTSTATUS status;
    ULONG_PTR size;
};
// Opens the subdevice's filter through its interface link and sends one property request for a
// node, on channel 0. If the open fails, its status is returned with size 0, so a caller sees it
// as the answer.
KsAnswer NodeRequest(const std::u16string& link, ULONG id, ULONG verb, ULONG node, ULONG outLength) {
    std::unique_ptr<kernel::io::UserFile> filter;
    const NTSTATUS opened =
        kernel::io::user_create_file(link, GENERIC_READ | GENERIC_WRITE, 0, FILE_SYNCHRONOUS_IO_NONALERT, &filter);
    if (!NT_SUCCESS(opened)) return {opened, 0};
    KSNODEPROPERTY_AUDIO_CHANNEL request{};
    // The topology flag marks the request as addressed to a node, so that the node id set below is
    // used.
    request.NodeProperty.Property = {KSPROPSETID_Audio, id, verb | KSPROPERTY_TYPE_TOPOLOGY};
    request.NodeProperty.NodeId = node;
    request.Channel = 0;
    // Sixteen extra bytes follow the length the request states. They keep their fill value unless
    // something writes past the buffer it was given.
    std::vector<UCHAR> out(outLength + 16, 0xCD);
    kernel::io::UserIo io;
    io.code = IOCTL_KS_PROPERTY;
    io.in = &request;
    io.in_length = sizeof request;
    // A length of 0 goes with a null buffer, the usual way to ask how much room an answer needs.
    io.out = outLength ? out.data() : nullptr;
    io.out_length = outLength;
    ULONG_PTR info = 0;
    const NTSTATUS s = kernel::io::user_io(*filter, io, &info);
    for (size_t i = outLength; i < out.size(); ++i) EXPECT_EQ(out[i], 0xCD) << "guard byte " << i - outLength;
    return {s, info};
}

// The sizes a volume or mute GET and a basic support answer on an empty
// buffer, through the stereo endpoint's filter as Windows audio asks them.
TEST(CardPorts, EndpointPropertySizesThroughKernelStreaming) {
    PortsMachine pm;
    pm.plug(0, 0x4780);
    const auto names = Registered(0);
    ASSERT_EQ(names.size(), 9u);
    const std::u16string link = pc::subdevice_interfaces(FdoOf(0), names[0]).at(0);
    const ULONG GET = KSPROPERTY_TYPE_GET, BASIC = KSPROPERTY_TYPE_BASICSUPPORT;
    // A volume or mute value is one 4-byte LONG: an empty buffer is answered with that size, 2
    // bytes are refused with size 0. Basic support needs a 40-byte description, a 16-byte members
    // header and 16 bytes of stepping for each channel, so 56 + 2 * 16 = 88 for the stereo device.
    const struct Case {
        const char* what;
        ULONG id, verb, node, length;
        NTSTATUS status;
        ULONG_PTR size;
    } cases[] = {
        {"volume, empty", KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 0, 0, STATUS_BUFFER_OVERFLOW, 4},
        {"volume, 2 bytes", KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 0, 2, STATUS_BUFFER_TOO_SMALL, 0},
        {"volume", KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 0, 4, STATUS_SUCCESS, 4},
        {"mute, empty", KSPROPERTY_AUDIO_MUTE, GET, 1, 0, STATUS_BUFFER_OVERFLOW, 4},
        {"line-in volume, empty", KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 2, 0, STATUS_BUFFER_OVERFLOW, 4},
        {"volume support, empty", KSPROPERTY_AUDIO_VOLUMELEVEL, BASIC, 0, 0, STATUS_BUFFER_OVERFLOW, 56 + 2 * 16},
    };
    for (const Case& c : cases) {
        const KsAnswer a = NodeRequest(link, c.id, c.verb, c.node, c.length);
        EXPECT_EQ(a.status, c.status) << c.what;
        EXPECT_EQ(a.size, c.size) << c.what;
    }
    EXPECT_EQ(pm.m().shutdown(), "");
}

// A multichannel block with fewer input pairs than output pairs, or none:
// each side's endpoint is named by its own pairs and has its own channel
// count (its default format and its nodes' channels through kernel
// streaming); a side without pairs has no endpoint and no stream.
TEST(CardPorts, AOneSidedMultichannelBlockOffersEachSideByItsOwnPairs) {
    PortsMachine pm;
    pm.plug(0, 0x4780);
    CARD_CONTEXT* ctx = CardContextByNumber(0);
    FUNCTION_BLOCK* mc = ctx->Blocks[BLOCK_MULTICHANNEL];
    ASSERT_TRUE(mc && mc->Miniport);
    ASSERT_EQ(mc->NumOutputPairs, 8u);
    ASSERT_EQ(mc->NumInputPairs, 8u);
    // The name comes from the output pairs and stays the same while the number of inputs changes,
    // so the one reference finds the subdevice in both cases.
    const std::u16string reference = MultiReference("4780", 16, 31);
    const struct Case {
        ULONG inputs;
        std::vector<std::u16string> names;  // audio, render[, capture]
        USHORT captureChannels;
    } cases[] = {
        {2, {u"Tavrin ZX8 Multichannel 17-32", u"Tavrin ZX8 DAW Out 17-32", u"Tavrin ZX8 DAW In 17-20"}, 4},
        {0, {u"Tavrin ZX8 Multichannel 17-32", u"Tavrin ZX8 DAW Out 17-32"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.inputs) + " input pairs");
        // The devices are taken down before the block is changed, then assigned from the new pair
        // count and registered again. Names, formats and channel counts are set up anew on that
        // way, so a change made in between is picked up.
        DisableWaveSubdevices(ctx);
        mc->NumInputPairs = c.inputs;
        AssignWaveDevices(ctx);
        EnableWaveSubdevices(ctx);
        const auto links = pc::subdevice_interfaces(FdoOf(0), reference);
        // Without input pairs the capture interface is missing, leaving two links instead of
        // three.
        ASSERT_EQ(links.size(), c.names.size());
        for (size_t i = 0; i < links.size(); ++i) {
            EXPECT_EQ(InterfaceString(links[i], u"FriendlyName"), c.names[i]);
            const auto blob = InterfaceValue(links[i], u"EP\\0", u"{E4870E26-3CC5-4CD2-BA46-CA0A9A70ED04},3", nullptr);
            ASSERT_EQ(blob.size(), 48u);
            WAVEFORMATEXTENSIBLE f;
            std::memcpy(&f, blob.data() + 8, sizeof f);
            // The third link is the capture side: 2 input pairs make 4 channels, named 17-20,
            // while the other two keep the 16 of the outputs.
            EXPECT_EQ(f.Format.nChannels, i == 2 ? c.captureChannels : 16) << base::to_utf8(c.names[i]);
            EXPECT_EQ(f.Format.nBlockAlign, 2 * f.Format.nChannels);
        }
        const ULONG BASIC = KSPROPERTY_TYPE_BASICSUPPORT;
        const KsAnswer render = NodeRequest(links[0], KSPROPERTY_AUDIO_VOLUMELEVEL, BASIC, 0, 0);
        EXPECT_EQ(render.status, STATUS_BUFFER_OVERFLOW);
        // 56 + 16 * 16 = 312 bytes, unaffected by the number of inputs.
        EXPECT_EQ(render.size, 56u + 16u * 16);
        // The line-in volume node has a channel per input; without inputs
        // it has no range to describe.
        const KsAnswer capture = NodeRequest(links[0], KSPROPERTY_AUDIO_VOLUMELEVEL, BASIC, 2, 0);
        if (c.captureChannels) {
            EXPECT_EQ(capture.status, STATUS_BUFFER_OVERFLOW);
            // Two input pairs give 56 + 16 * 4 = 120 bytes.
            EXPECT_EQ(capture.size, 56u + 16u * c.captureChannels);
        } else {
            EXPECT_EQ(capture.status, STATUS_INVALID_PARAMETER);
        }
        if (c.inputs == 0) {
            auto* mp = static_cast<WaveMiniport*>(mc->Miniport);
            PMINIPORTWAVECYCLICSTREAM stream = nullptr;
            PDMACHANNEL dma = nullptr;
            PSERVICEGROUP group = nullptr;
            // The extensible format follows the header directly in memory, as a kernel-streaming
            // data format is laid out, and the header's size field covers both.
            struct {
                KSDATAFORMAT header;
                WAVEFORMATEXTENSIBLE wave;
            } format{};
            format.header = {sizeof format, 0, 8, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                             KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
            // A complete stereo format: 2 channels of 4 bytes make 8-byte frames and 352800 bytes
            // a second, with 24 valid bits in each 32-bit sample. The stream is refused for having
            // no inputs, with a status apart from a format error.
            format.wave.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 44100, 44100u * 8, 8, 32, 22};
            format.wave.Samples.wValidBitsPerSample = 24;
            format.wave.dwChannelMask = 3;
            format.wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
            EXPECT_EQ(mp->NewStream(&stream, nullptr, NonPagedPool, WAVE_PIN_CAPTURE, TRUE, &format.header, &dma, &group),
                      STATUS_INVALID_DEVICE_REQUEST)
                << "no input pair: no capture stream";
        }
    }
    // The inputs are put back by the same sequence, so the shutdown runs on the block as the
    // driver built it.
    DisableWaveSubdevices(ctx);
    mc->NumInputPairs = 8;
    AssignWaveDevices(ctx);
    EnableWaveSubdevices(ctx);
    EXPECT_EQ(pm.m().shutdown(), "");
}

}  // namespace
