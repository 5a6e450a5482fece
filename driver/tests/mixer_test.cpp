// The pairs' volumes, mutes, gains and routes on a built card context: the
// DSP table words they write (shadow and card), the refusals that keep the
// old values, and the values kept under the card key.
#include <algorithm>

#include "card_context_fixture.h"
#include "kservice/registry.h"
#include "mixer/mixer.h"

namespace {

constexpr ModelCase kZx8 = kModels[3];

// Each test plugs its own card model, builds the context, then checks two things: the values kept
// in the pair structures and the words in the DSP table. The two can differ on purpose, since a
// muted side or a disabled block keeps a new volume without writing it.
class MixerTest : public CardContextTest {
protected:
    // Plugs and builds in one go. A test that needs values under the card key before the build
    // calls Plug and Build itself.
    CARD_CONTEXT* Card() {
        auto& s = Plug(kZx8);
        EXPECT_TRUE(Build(s));
        return s.context;
    }
    // The entry as the card holds it; the shadow must agree.
    static ULONG Entry(CARD_CONTEXT* c, ULONG entry) {
        // Base counts in words, so the entry number is added to it unscaled.
        const ULONG word = ReadCardWord(c->DspTable->Base + entry);
        EXPECT_EQ(word, c->DspTable->Shadow[entry]) << "entry " << entry;
        return word;
    }
};

TEST_F(MixerTest, TableWordsKeepTheirOtherBitsAndRefuseWhatDoesNotFit) {
    CARD_CONTEXT* c = Card();
    const ULONG half = c->DspTable->Half;
    // Entries 0 to 31 are outputs and input gains start at entry 32. With 32 input channels, 31 is
    // the highest input a route may name and 32 the first one refused.
    ASSERT_EQ(half, 32u);
    ASSERT_EQ(CardInputChannels(c), 32u);
    struct Step {
        const char* what;
        LONG (*write)(CARD_CONTEXT*);
        LONG result;
        // The whole of entry 0 after the step: volume in the low 16 bits, input number from bit
        // 16, route enable in bit 31. Input 3 at volume 0x4000 gives 0x80034000.
        ULONG entry0;
    } const steps[] = {
        {"volume", [](CARD_CONTEXT* k) { return WriteDspVolume(k, FALSE, 0, 0x4000); }, 1, 0x4000},
        {"route 3", [](CARD_CONTEXT* k) { return WriteDspRoute(k, 0, 3); }, 1, 0x80034000},
        {"volume keeps the route", [](CARD_CONTEXT* k) { return WriteDspVolume(k, FALSE, 0, 0x8000); }, 1, 0x80038000},
        {"route 31", [](CARD_CONTEXT* k) { return WriteDspRoute(k, 0, 31); }, 1, 0x801F8000},
        {"volume above unity", [](CARD_CONTEXT* k) { return WriteDspVolume(k, FALSE, 0, 0x8001); }, 0, 0x801F8000},
        {"input beyond the card", [](CARD_CONTEXT* k) { return WriteDspRoute(k, 0, 32); }, 0, 0x801F8000},
        {"input below -1", [](CARD_CONTEXT* k) { return WriteDspRoute(k, 0, -2); }, 0, 0x801F8000},
        {"disabled block", [](CARD_CONTEXT* k) { return WriteDspVolume(k, TRUE, 0, 0x100); }, 1, 0x801F8000},
        {"route off keeps the input bits", [](CARD_CONTEXT* k) { return WriteDspRoute(k, 0, -1); }, 1, 0x001F8000},
    };
    // The steps share one card and build on each other, so their order matters: a refused step
    // expects the word its predecessor left.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.write(c), s.result);
        EXPECT_EQ(Entry(c, 0), s.entry0);
    }
    // Outputs beyond the table's output half never reach the input gains.
    const ULONG gain = Entry(c, half);
    // Output 32 would land on the first input gain. Both calls still report 1, so the unchanged
    // entry is the only sign that nothing was written there.
    EXPECT_EQ(WriteDspVolume(c, FALSE, half, 0x10), 1);
    EXPECT_EQ(WriteDspRoute(c, half, 1), 1);
    EXPECT_EQ(Entry(c, half), gain);
}

TEST_F(MixerTest, VolumesMutesAndGainsReachTheirEntries) {
    CARD_CONTEXT* c = Card();
    CHANNEL_PAIR* out = FindOutputPair(c, 1);  // channels 2 and 3
    CHANNEL_PAIR* in = FindPair(c, PAIR_INPUT, 2);  // inputs 4 and 5
    const ULONG half = c->DspTable->Half;

    // Unlike WriteDspVolume, which refuses a value above 0x8000, the pair-level setter clamps it.
    SetOutputVolume(out, 1, 0x9000);
    EXPECT_EQ(out->Volume[1], 0x8000) << "clamped";
    SetOutputVolume(out, 1, 0x2000);
    // The mask leaves out the route bits, which share the word with the volume.
    EXPECT_EQ(Entry(c, 3) & 0xFFFF, 0x2000u);
    EXPECT_EQ(Entry(c, 2) & 0xFFFF, 0x8000u);

    // Any nonzero value mutes, hence the 7. Only the right side is muted, so entry 3 drops to 0.
    const USHORT muted[2] = {0, 7};
    SetOutputMutes(out, muted);
    EXPECT_EQ(Entry(c, 3) & 0xFFFF, 0u);
    EXPECT_EQ(out->Volume[1], 0x2000) << "a mute keeps the volume";
    SetOutputVolume(out, 1, 0x3000);  // stored, not written while muted
    EXPECT_EQ(Entry(c, 3) & 0xFFFF, 0u);
    // The muted right side stores 0xFFFF as 0x8000 while its entry stays 0. Unmuting below must
    // then bring back 0x8000, not the earlier 0x2000 or 0x3000.
    const USHORT volumes[2] = {0x1000, 0xFFFF};
    SetOutputVolumes(out, volumes);
    EXPECT_EQ(Entry(c, 2) & 0xFFFF, 0x1000u);
    EXPECT_EQ(Entry(c, 3) & 0xFFFF, 0u);
    EXPECT_EQ(out->Volume[1], 0x8000);
    const USHORT unmuted[2] = {0, 0};
    SetOutputMutes(out, unmuted);
    EXPECT_EQ(Entry(c, 3) & 0xFFFF, 0x8000u) << "unmuting restores the stored volume";

    const USHORT gains[2] = {0x0800, 0x8123};
    SetInputGains(in, gains);
    // Input pair 2 covers inputs 4 and 5, so its gains sit at entries 36 and 37. They are compared
    // unmasked because no route bits are expected there.
    EXPECT_EQ(Entry(c, half + 4), 0x0800u);
    EXPECT_EQ(Entry(c, half + 5), 0x8000u);
    EXPECT_EQ(Entry(c, 4) & 0xFFFF, 0x8000u) << "the output of the same number is untouched";

    // A disabled block stores but writes nothing.
    out->Block->Disabled = TRUE;
    SetOutputVolume(out, 0, 0x0400);
    EXPECT_EQ(out->Volume[0], 0x0400);
    EXPECT_EQ(Entry(c, 2) & 0xFFFF, 0x1000u);
    out->Block->Disabled = FALSE;
}

TEST_F(MixerTest, RefusedRoutesKeepTheOldRoute) {
    CARD_CONTEXT* c = Card();
    CHANNEL_PAIR* out = FindOutputPair(c, 0);
    CHANNEL_PAIR* in = FindPair(c, PAIR_INPUT, 0);
    const ULONG before = Entry(c, 0);
    struct Case {
        const char* what;
        // In most cases just one side is bad, and it is enough to refuse both. With left input 3
        // and right input 32, the left side must not be applied before the right one is checked.
        PAIR_ROUTE left, right;
    } const cases[] = {
        {"mode 0", {RM_UNKNOWN, 0}, {RM_PLAY_DMA, 0}},
        {"mode 4", {RM_PLAY_DMA, 0}, {4, 0}},
        {"negative mode", {-1, 0}, {RM_PLAY_DMA, 0}},
        {"input beyond the card", {RM_REC_DMA_NOW, 3}, {RM_REC_DMA_NOW, 32}},
        {"negative input", {RM_REC_DMA_ON_REC, -1}, {RM_PLAY_DMA, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const PAIR_ROUTE r[2] = {k.left, k.right};
        // An input of -1 is refused here under a record mode, although WriteDspRoute takes -1 as
        // route off.
        EXPECT_EQ(SetRoute(out, r), -10);
        EXPECT_EQ(out->Route[0].Mode, RM_PLAY_DMA);
        EXPECT_EQ(out->Route[1].Mode, RM_PLAY_DMA);
        EXPECT_EQ(Entry(c, 0), before);
        EXPECT_EQ(in->RouteSlot[0], -1);
    }
    // Mode and input are in range on both sides, so the refusal comes from the pair's direction
    // alone.
    const PAIR_ROUTE r[2] = {{RM_REC_DMA_NOW, 3}, {RM_PLAY_DMA, 0}};
    EXPECT_EQ(SetRoute(in, r), -10) << "an input pair has no route";
}

TEST_F(MixerTest, ValuesUnderTheCardKeyLoadAndSave) {
    auto& s = Plug(kZx8);
    SetCardValue(s, u"DAW Out   3-4_Out_VolumeL", 0x4000);
    // Wider than 16 bits on purpose: cutting it to 0x2345 before the range check would pass as a
    // valid volume, so the expected 0x8000 shows that the full value is clamped.
    SetCardValue(s, u"DAW Out   3-4_Out_VolumeR", 0x12345);
    SetCardValue(s, u"DAW Out   3-4_Out_MuteR", 1);
    SetCardValue(s, u"DAW In   1-2_Inp_GainR", 0x0200);
    ASSERT_TRUE(Build(s));
    CARD_CONTEXT* c = s.context;
    FUNCTION_BLOCK* analogue = c->Blocks[BLOCK_ANALOGUE];
    ASSERT_EQ(analogue->Start, &LoadMixerValues);
    // Loading runs through the block's Start routine and also writes the table: the muted right
    // side gives 0 in entry 3 while its volume is kept.
    EXPECT_EQ(analogue->Start(analogue), 1);
    EXPECT_TRUE(analogue->MixerLoaded);
    CHANNEL_PAIR* out = FindOutputPair(c, 1);
    EXPECT_EQ(out->Volume[0], 0x4000);
    EXPECT_EQ(out->Volume[1], 0x8000) << "clamped";
    EXPECT_EQ(out->Mute[0], 0);
    EXPECT_EQ(out->Mute[1], 1);
    EXPECT_EQ(Entry(c, 2) & 0xFFFF, 0x4000u);
    EXPECT_EQ(Entry(c, 3) & 0xFFFF, 0u);
    EXPECT_EQ(Entry(c, c->DspTable->Half + 1), 0x0200u);
    EXPECT_EQ(FindOutputPair(c, 0)->Volume[0], 0x8000) << "missing values keep the current ones";

    // The right side is still muted, so saving must take the stored 0x0200 and not the 0 in the
    // table; the mute is saved as its own value.
    const USHORT volumes[2] = {0x0100, 0x0200};
    SetOutputVolumes(out, volumes);
    SaveMixerValues(analogue);
    const char16_t* const names[] = {u"SourceTypeL", u"SourceChnL", u"SourceTypeR", u"SourceChnR",
                                     u"VolumeL",     u"VolumeR",    u"MuteL",       u"MuteR"};
    // No value was set for pair 1-2 beforehand, so finding these names shows that saving creates
    // them.
    std::vector<std::u16string> expected;
    for (const char16_t* n : names) expected.push_back(std::u16string(u"DAW Out   1-2_Out_") + n);
    const auto written = CardValueNames(s);
    for (const auto& n : expected)
        EXPECT_NE(std::find(written.begin(), written.end(), n), written.end()) << std::string(n.begin(), n.end());
    EXPECT_EQ(ReadCardValue(s.keyPath.c_str(), u"DAW Out   3-4_Out_VolumeR", 0), 0x0200u);
    EXPECT_EQ(ReadCardValue(s.keyPath.c_str(), u"DAW Out   3-4_Out_MuteR", 0), 1u);
    // GainL was never set under the key, so the save writes the gain the pair currently holds.
    EXPECT_EQ(ReadCardValue(s.keyPath.c_str(), u"DAW In   1-2_Inp_GainL", 0), 0x8000u);
}

}  // namespace
