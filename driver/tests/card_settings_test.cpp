// The settings block of a card: its default, the load from the card key,
// GET and SET, the save, and what survives a reboot.
#include <algorithm>
#include <cstring>
#include <set>

#include "card_context_fixture.h"
#include "coreif/coreif_requests.h"

namespace {

// Copies the four bytes in host order, with no check of the range: offset + 4 must stay within
// bytes.
void Put(std::vector<UCHAR>& bytes, size_t offset, ULONG value) { std::memcpy(&bytes[offset], &value, 4); }

// Reads a field by its byte offset instead of its member name, so the load test can keep its
// expectations in a table. The memcpy keeps the read valid whatever the alignment or member type
// at that offset.
ULONG At(const TCardConfig& block, size_t offset) {
    ULONG v;
    std::memcpy(&v, reinterpret_cast<const UCHAR*>(&block) + offset, 4);
    return v;
}

// The block of a fresh card key, byte for byte.
std::vector<UCHAR> GoldenDefault(const PRODUCT_INFO_BASE& pi) {
    // Starting from zeros means that an offset not set below is expected to be 0, reserved bytes
    // included. The comparison in the first test runs to sizeof(TCardConfig), so this length has
    // to follow the size of the struct.
    std::vector<UCHAR> b(1248, 0);
    // The five identification words come from the caller because they differ by card; the values
    // after them are the same for the models compared.
    Put(b, 0, pi.VID);
    Put(b, 4, pi.PID);
    Put(b, 8, pi.RID);
    Put(b, 12, pi.BID);
    Put(b, 16, pi.HwFlags);
    Put(b, 32, 1);       // AllowRateConflict
    Put(b, 40, 1);       // ClockMode _cm192
    Put(b, 44, 32000);   // RestrictedRateMin
    Put(b, 48, 192000);  // RestrictedRateMax
    Put(b, 52, 44100);   // DefaultRate
    Put(b, 56, 1);       // KeepLastRate
    // Starts at 1 because entry 0, at offset 60, stays 0. The loop fills offsets 64 to 120, which
    // ends just before cnd0_PrefCsrc at 124.
    for (size_t i = 1; i < 16; ++i) Put(b, 60 + 4 * i, 1);  // ClkSrcCfg[1..15].Synced
    Put(b, 132, 2);           // StartStopMode _Autonom
    Put(b, 136, 16);          // DmaNumBlocks
    Put(b, 152, 0x7FFFFFFF);  // DmaMaxChannels
    Put(b, 156, 32);          // DmaNumChnPerSlice
    Put(b, 160, 256);         // DmaNumBlocksAllocStep
    Put(b, 172, 15);          // SpiClkDiv
    Put(b, 180, 0x7FFFFFFF);  // MaxWdmDevs
    Put(b, 184, 8);           // MultiChn0_First
    Put(b, 188, 8);           // MultiChn0_Count
    Put(b, 196, 16);          // DefSmplFmtRes
    Put(b, 200, 44100);       // DefSmplFmtRate
    Put(b, 204, 1);           // WcTerm
    Put(b, 208, 4);           // WcMode _wcmWCx1
    Put(b, 216, 1);           // AsioResetOutVol
    Put(b, 220, 1);           // AsioResetInpVol
    // Fills offsets 224 to 236. The later entries stay 0, for example AllowSrcUse_Src_6 at 248.
    for (size_t i = 0; i < 4; ++i) Put(b, 224 + 4 * i, 1);  // AllowSrcUse[0..3]
    Put(b, 288, 64);  // Es9026_R07
    return b;
}

// The two iterators select the vector's range constructor, which turns each literal into a string
// of its own.
std::vector<std::u16string> Names(std::initializer_list<const char16_t*> names) {
    return {names.begin(), names.end()};
}

// What every save writes first, in order.
const std::vector<std::u16string> kBlockValues = Names({
    u"SyncBusMaster", u"SyncBusClock", u"AllowRateConflict", u"MsgDevConflict", u"DmaNumBlocks", u"ClockMode",
    u"MaxWdmDevs", u"DefSmplFmtRes", u"DefSmplFmtRate", u"MultiChn0_First", u"MultiChn0_Count",
    u"RestrictedRateMin", u"RestrictedRateMax", u"DefaultRate", u"KeepLastRate", u"cnd0_PrefCsrc",
    u"cnd0_ClockSwitchMode", u"cnt0_StartStopMode", u"WcTerm", u"WcMode", u"WcOutMode",
});

class CardSettingsTest : public CardContextTest {};

// Builds two different models on an empty card key, so that the block can only hold identification
// and defaults.
TEST_F(CardSettingsTest, FreshCardKeyGivesTheGoldenDefault) {
    for (const ModelCase& m : {Model(0x4780), Model(0x9320)}) {
        auto& s = Plug(m, 0x00C0FFEE);
        ASSERT_TRUE(Build(s)) << m.name;
        TCardConfig got;
        GetCardConfig(s.context, &got);
        PRODUCT_INFO_BASE pi = ProductInfoOf(m);
        pi.BID = 0x00C0FFEE;  // the FPGA build word of register 63
        const std::vector<UCHAR> golden = GoldenDefault(pi);
        // Goes byte by byte rather than with one memcmp, so that a failure gives the offset, which
        // can be looked up in GoldenDefault.
        for (size_t i = 0; i < sizeof got; ++i)
            ASSERT_EQ(reinterpret_cast<const UCHAR*>(&got)[i], golden[i]) << m.name << " byte " << i;
    }
}

// Writes the values to the key first and builds afterwards, then checks them in three places: in
// the block by offset, in the context's own fields and in the objects built from them.
TEST_F(CardSettingsTest, LoadTakesEveryValueOfTheCardKey) {
    // Apart from AsioResetInpVol, each stored value differs from the default, so a value that was
    // not read shows up. In that row 8 becomes 1, which shows the reduction of a flag.
    // SyncBusMaster and cnd0_PrefCsrc are both written as 0xFFFFFFFF, but only the first is a flag
    // and becomes 1; the other is kept whole.
    struct Case {
        const char16_t* name;
        ULONG written;
        size_t offset;
        ULONG stored;  // flags become 0 or 1
    } const cases[] = {
        {u"AllowRateConflict", 0, 32, 0},     {u"MsgDevConflict", 9, 36, 1},
        {u"SyncBusMaster", 0xFFFFFFFF, 24, 1}, {u"SyncBusClock", 7, 28, 7},
        {u"DmaNumBlocks", 300, 136, 300},      {u"IgnoreHwErrors", 5, 20, 1},
        {u"AcceptAnyRevId", 2, 140, 1},        {u"ForceFwUpload", 3, 144, 1},
        {u"DmaLoopback", 4, 148, 1},           {u"DmaMaxChannels", 64, 152, 64},
        {u"DmaNumChnPerSlice", 16, 156, 16},   {u"DmaNumBlocksAllocStep", 64, 160, 64},
        {u"MaxWdmDevs", 6, 180, 6},
        {u"DefSmplFmtRes", 24, 196, 24},       {u"DefSmplFmtRate", 48000, 200, 48000},
        {u"MultiChn0_First", 10, 184, 10},     {u"MultiChn0_Count", 4, 188, 4},
        {u"AsioResetOutVol", 0, 216, 0},       {u"AsioResetInpVol", 8, 220, 1},
        {u"ClockMode", 5, 40, 5},              {u"RestrictedRateMin", 44100, 44, 44100},
        {u"RestrictedRateMax", 96000, 48, 96000},
        {u"KeepLastRate", 0, 56, 0},           {u"cnd0_PrefCsrc", 0xFFFFFFFF, 124, 0xFFFFFFFF},
        {u"cnd0_ClockSwitchMode", 2, 128, 2},  {u"cnt0_StartStopMode", 1, 132, 1},
        {u"WcTerm", 0, 204, 0},                {u"WcMode", 7, 208, 7},
        {u"WcOutMode", 6, 212, 6},             {u"PCIeBufSize", 3, 192, 3},
        {u"AllowSrcUse_Src_2", 0, 232, 0},     {u"AllowSrcUse_Src_6", 9, 248, 1},
        {u"AesOut#3_Const4xkHz", 2, 268, 1},   {u"AesOut#7_Const4xkHz", 1, 284, 1},
        {u"Es9026_R07", 0x80, 288, 0x80},
    };
    auto& s = Plug(Model(0x4780));
    for (const Case& c : cases) SetCardValue(s, c.name, c.written);
    // These four are checked through fields of the context further down, not through an offset in
    // the block. DmaNoPreload is not reduced like a flag: 3 stays 3.
    SetCardValue(s, u"NoTdm", 1);
    SetCardValue(s, u"DmaNoPreload", 3);
    SetCardValue(s, u"IntSource", 0);
    SetCardValue(s, u"DmaWaitMcs", 250);
    // Values of another type or size are not read: the defaults stay.
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, s.keyPath.c_str(), u"SpiClkDiv", REG_SZ,
                                    const_cast<char16_t*>(u"3"), 4),
              STATUS_SUCCESS);
    // Eight bytes, so this value differs from a DWORD in size as well as in type. Had it been
    // read, DefaultRate would be 3 instead of 44100.
    ULONG64 wide = 3;
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, s.keyPath.c_str(), u"DefaultRate", REG_QWORD, &wide,
                                    sizeof wide),
              STATUS_SUCCESS);
    ASSERT_TRUE(Build(s));
    const TCardConfig& b = *s.context->Settings;
    for (const Case& c : cases)
        EXPECT_EQ(At(b, c.offset), c.stored) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    EXPECT_EQ(b.SpiClkDiv, 15u);
    EXPECT_EQ(b.DefaultRate, 44100u);
    EXPECT_EQ(s.context->NoTdm, 1u);
    EXPECT_EQ(s.context->DmaNoPreload, 3u);
    EXPECT_EQ(s.context->IntSource, 0u);
    EXPECT_EQ(s.context->DmaWaitMcs, 250u);
    // Neither mask is written to the key; these are the values the context holds after a build
    // with IntSource 0.
    EXPECT_EQ(s.context->IntBlockMask, 0x100u);
    EXPECT_EQ(s.context->IntEnableMask, 0x4100u);
    // Applied to the objects of the card.
    EXPECT_EQ(s.context->ClockSources[CLOCK_WORD]->WcMode, _wcmWCx8);
    EXPECT_EQ(s.context->ClockSources[CLOCK_WORD]->WcTerm, 0u);
    EXPECT_EQ(s.context->WcOutMode, _wcomSC64);
    // The number in the value name picks the object: AllowSrcUse_Src_2 reaches input pair 2 of the
    // AES block, and AesOut#3_Const4xkHz reaches AES port 3.
    EXPECT_EQ(s.context->Blocks[BLOCK_AES]->InputPairs[2]->AllowSrcUse, 0u);
    EXPECT_EQ(s.context->Blocks[BLOCK_AES]->AesPorts[3].Const4xkHz, 1u);
    EXPECT_EQ(s.context->Blocks[BLOCK_ANALOGUE]->Es9026R07, 0x80u);
    EXPECT_TRUE(s.context->IgnoreHwErrors && s.context->AcceptAnyRevId && s.context->DmaLoopback);
}

// Compares the complete list of names in order, so a missing, additional or moved value fails. The
// expected list is put together from the fixed block values, the mixer values of the card's own
// pairs and a tail that depends on the model.
TEST_F(CardSettingsTest, SaveWritesTheSavedValuesOnlyInTheirOrder) {
    struct Case {
        uint16_t deviceId;
        bool dspImage;
        std::vector<std::u16string> tail;  // after the word-clock values
    };
    const std::vector<std::u16string> aesOut = Names({u"AesOut#0_Const4xkHz", u"AesOut#1_Const4xkHz",
                                                      u"AesOut#2_Const4xkHz", u"AesOut#3_Const4xkHz",
                                                      u"AesOut#4_Const4xkHz", u"AesOut#5_Const4xkHz",
                                                      u"AesOut#6_Const4xkHz", u"AesOut#7_Const4xkHz"});
    // Takes the part that differs by model and appends what the three models share. All eight
    // AesOut values are expected even on the card without AES inputs.
    auto tail = [&](std::vector<std::u16string> head) {
        head.insert(head.end(), aesOut.begin(), aesOut.end());
        head.push_back(u"Es9026_R07");
        return head;
    };
    const Case cases[] = {
        // Four AES input pairs.
        {0x4780, false,
         tail(Names({u"PCIeBufSize", u"AllowSrcUse_Src_0", u"AllowSrcUse_Src_1", u"AllowSrcUse_Src_2",
                     u"AllowSrcUse_Src_3"}))},
        // No AES inputs; the DSP image while it is valid.
        {0x4980, true, tail(Names({u"DspRegs", u"DspRegsValid", u"PCIeBufSize"}))},
        // One AES input pair.
        {0x8320, false, tail(Names({u"PCIeBufSize", u"AllowSrcUse_Src_0"}))},
    };
    for (const Case& c : cases) {
        auto& s = Plug(Model(c.deviceId));
        ASSERT_TRUE(Build(s));
        // Set by hand after the build, because the save writes DspRegs and DspRegsValid only while
        // this flag is set.
        s.context->DspImageValid = c.dspImage;
        SaveCardSettings(s.context, s.context->Settings);
        std::vector<std::u16string> expected = kBlockValues;
        // Before the word-clock values every I/O block's mixer values: its
        // output pairs' routes, volumes and mutes, then its input pairs'
        // gains.
        std::vector<std::u16string> mixer;
        // Each entry is dereferenced without a null check, so this relies on a block for every k
        // below kNumIoBlocks, also on the model without AES inputs.
        for (ULONG k = 0; k < kNumIoBlocks; ++k) {
            const FUNCTION_BLOCK* b = s.context->Blocks[k];
            // Joins pair name, kind and value: a pair named X gives X_Out_VolumeL. Widening char
            // by char into UTF-16 is correct for ASCII names only.
            auto add = [&](const CHANNEL_PAIR* p, const char* kind, std::initializer_list<const char*> values) {
                for (const char* v : values) {
                    const std::string name = std::string(p->Name) + kind + v;
                    mixer.emplace_back(name.begin(), name.end());
                }
            };
            for (ULONG i = 0; i < b->NumOutputPairs; ++i)
                add(b->OutputPairs[i], "_Out_",
                    {"SourceTypeL", "SourceChnL", "SourceTypeR", "SourceChnR", "VolumeL", "VolumeR", "MuteL", "MuteR"});
            for (ULONG i = 0; i < b->NumInputPairs; ++i) add(b->InputPairs[i], "_Inp_", {"GainL", "GainR"});
        }
        // Puts the mixer values between cnt0_StartStopMode and WcTerm. WcTerm has to stay in
        // kBlockValues, otherwise find returns the end and they would land after the word-clock
        // values.
        expected.insert(std::find(expected.begin(), expected.end(), u"WcTerm"), mixer.begin(), mixer.end());
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(CardValueNames(s), expected) << s.model.name;
    }
}

// Tries the three ways to a save, which are the direct call, SET and the teardown of the context,
// on a card built with -38. The key is checked only after the teardown, so one check covers all
// three.
TEST_F(CardSettingsTest, OnlyAStartedCardSaves) {
    auto& fwOnly = Plug(Model(0x4780));
    ASSERT_TRUE(Build(fwOnly, -38));
    SaveCardSettings(fwOnly.context, fwOnly.context->Settings);
    TCardConfig block = *fwOnly.context->Settings;
    block.ClockMode = _cm48;
    SetCardConfig(fwOnly.context, &block);
    DestroyContext(fwOnly);
    EXPECT_TRUE(CardValueNames(fwOnly).empty());

    // A started card saves when its context goes.
    auto& started = Plug(Model(0x4780));
    ASSERT_TRUE(Build(started));
    // Changes the block in place without a SET or a save, so the value found in the key can only
    // come from DestroyContext.
    started.context->Settings->ClockMode = _cm96;
    DestroyContext(started);
    ULONG type = 0;
    std::vector<UCHAR> data;
    ASSERT_TRUE(ReadCardValueRaw(started, u"ClockMode", &type, &data));
    EXPECT_EQ(type, ULONG{REG_DWORD});
    // _cm96 is 2, stored as a little-endian DWORD. The default mode is 1, so the changed setting
    // was saved and not the default.
    EXPECT_EQ(data, (std::vector<UCHAR>{2, 0, 0, 0}));
}

// SET then GET is byte-exact; the card decides by its own identification.
TEST_F(CardSettingsTest, SetThenGetReturnsTheBlockAsWritten) {
    auto& s = Plug(Model(0x4980));  // no AES
    ASSERT_TRUE(Build(s));
    TCardConfig block;
    GetCardConfig(s.context, &block);
    // The foreign identification must come back from GET as part of the block, while the context's
    // own ProductInfo and its number of clock sources stay as built.
    block.ProductInfo.HwFlags = HWF_ZX8;  // not the card's
    block.ProductInfo.PID = 0x12345678;
    // Unlike the load from the key, SET leaves flags as written: 0xFFFFFFFF, 2, 7 and 0x100 must
    // return unreduced for the memcmp to hold.
    block.SyncBusMaster = 0xFFFFFFFF;
    block.IgnoreHwErrors = 2;
    block.hdwOpt.AllowSrcUse[0] = 7;
    block.hdwOpt.Const4xkHz[1] = 0x100;
    block.MultiChnCfg[0] = {1000, 3};  // names no pair: refused where it is used
    block.Reserved[100] = 0x5A;
    SetCardConfig(s.context, &block);
    TCardConfig got;
    GetCardConfig(s.context, &got);
    EXPECT_EQ(std::memcmp(&got, &block, sizeof got), 0);
    EXPECT_TRUE(s.context->IgnoreHwErrors);
    EXPECT_EQ(s.context->ProductInfo.HwFlags, 0u);
    EXPECT_EQ(s.context->NumClockSources, 4u);
    // The group in force stays the one built from the start.
    ASSERT_NE(s.context->Blocks[BLOCK_MULTICHANNEL], nullptr);
    // 8 is the default MultiChn0_First the card was built with; the 1000 from the block has not
    // replaced it.
    EXPECT_EQ(s.context->Blocks[BLOCK_MULTICHANNEL]->FirstPair, 8u);
    // Saved: no AES input of this card, booleans as the card holds them.
    const auto names = CardValueNames(s);
    EXPECT_EQ(std::count(names.begin(), names.end(), u"AllowSrcUse_Src_0"), 0);
    ULONG type = 0;
    std::vector<UCHAR> data;
    ASSERT_TRUE(ReadCardValueRaw(s, u"MultiChn0_First", &type, &data));
    // 1000 is 0x3E8, so its little-endian bytes are E8 03 00 00. The key takes the number from the
    // block although the group in force still starts at 8.
    EXPECT_EQ(data, (std::vector<UCHAR>{0xE8, 0x03, 0, 0}));
}

// SET through the request handler: a group the card cannot build is refused whole: nothing of the block is
// applied or stored, the group in force stays.
TEST_F(CardSettingsTest, SetRefusesAMultichannelGroupTheCardCannotBuild) {
    // The group is first pair and count, so {6, 4} asks for pairs 6 to 9.
    struct Case {
        uint16_t deviceId;
        ULONG hwFlags;
        TMultiChnCfg group;
    } const cases[] = {
        {0x4780, 0x08, {6, 4}},     // AES pairs with TDM pairs
        {0x9320, 0xF012, {8, 20}},  // the slice fit moves it onto unlike pairs
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Model(c.deviceId, c.hwFlags).name);
        auto& s = Plug(Model(c.deviceId, c.hwFlags));
        ASSERT_TRUE(Build(s));
        const TCardConfig before = *s.context->Settings;
        const ULONG firstPair = s.context->Blocks[BLOCK_MULTICHANNEL]->FirstPair;
        TCardConfig block = before;
        block.MultiChnCfg[0] = c.group;
        // A change that goes along with the refused group. If the block were applied in part, the
        // new mode would show in the memcmp or as a saved value.
        block.ClockMode = _cm96;
        EXPECT_EQ(SetCardSettings(s.context, &block), -10);
        EXPECT_EQ(std::memcmp(s.context->Settings, &before, sizeof before), 0);
        EXPECT_EQ(s.context->Blocks[BLOCK_MULTICHANNEL]->FirstPair, firstPair);
        // The build has saved nothing either, so any name found here would come from the refused
        // SET.
        EXPECT_TRUE(CardValueNames(s).empty()) << "nothing saved";
        FreshMachine();
    }
}

// The flags below are set to 0 or 1 on purpose: the load reduces flags, so any other non-zero
// value would not come back byte for byte.
TEST_F(CardSettingsTest, RebootAndRestartReadTheSavedValuesBack) {
    auto& s = Plug(Model(0x4780));
    ASSERT_TRUE(Build(s));
    TCardConfig block;
    GetCardConfig(s.context, &block);
    block.SyncBusMaster = 1;
    block.SyncBusClock = 3;
    block.AllowRateConflict = 0;
    block.MsgDevConflict = 1;
    block.ClockMode = _cm96max;
    block.RestrictedRateMin = 44100;
    block.RestrictedRateMax = 96000;
    block.DefaultRate = 48000;
    block.KeepLastRate = 0;
    block.ClkNodeCfg[0] = {3, _csmAutoStrict};
    block.CounterCfg[0].StartStopMode = _Synchron;
    block.PciCfg.DmaNumBlocks = 64;
    block.MaxWdmDevs = 5;
    block.MultiChnCfg[0] = {12, 4};
    block.DefaultSampleFormat = {24, 96000};
    block.PCIeBufSize = 2;
    block.WcTerm = 0;
    block.WcMode = _wcmSC256;
    block.WcOutMode = _wcomWC4;
    block.hdwOpt.AllowSrcUse[1] = 0;
    block.hdwOpt.Const4xkHz[2] = 1;
    block.Es9026_R07 = 0x42;
    // Copied before the next changes, so it keeps the defaults of the fields that are not saved,
    // for example SpiClkDiv 15 rather than 2. That is what the block must hold after the reboot.
    TCardConfig expected = block;
    // Load-only and reply-only fields are not saved.
    block.IgnoreHwErrors = 1;
    block.PciCfg.AcceptAnyRevId = 1;
    block.PciCfg.DmaNumChnPerSlice = 8;
    block.SpiClkDiv = 2;
    block.AsioResetOutVol = 0;
    SetCardConfig(s.context, &block);

    Reboot();
    auto& again = slots_.front();
    ASSERT_TRUE(Build(again));
    EXPECT_EQ(std::memcmp(again.context->Settings, &expected, sizeof expected), 0);

    // A restart of the card (its context built again) reads the same.
    DestroyContext(again);
    // DestroyContext has saved the started card once more, so this also shows that a save of
    // loaded values leaves them unchanged.
    ASSERT_TRUE(Build(again));
    EXPECT_EQ(std::memcmp(again.context->Settings, &expected, sizeof expected), 0);
}

TEST_F(CardSettingsTest, DspImageIsSavedAndLoadedWhole) {
    auto& s = Plug(Model(0x4780));
    ASSERT_TRUE(Build(s));
    EXPECT_FALSE(LoadDspImage(s.context));  // nothing saved yet
    // Each word carries its own index in the low bits, so a shifted or swapped word is noticed on
    // the way back.
    for (ULONG i = 0; i < kDspMemoryWords; ++i) s.context->DspImage[i] = 0xA5000000 | i;
    s.context->DspImageValid = TRUE;
    SaveCardSettings(s.context, s.context->Settings);
    DestroyContext(s);

    ASSERT_TRUE(Build(s));
    // Build alone does not bring the image back, although the key holds it; that takes the call of
    // LoadDspImage below.
    EXPECT_FALSE(s.context->DspImageValid);
    // Drops the writes made by the build, so the log holds only those of LoadDspImage.
    s.card->clear_write_log();
    ASSERT_TRUE(LoadDspImage(s.context));
    EXPECT_TRUE(s.context->DspImageValid);
    const auto log = s.card->write_log();
    // One write for each word, in ascending order: word 2 goes to kDspMemoryOffset + 8 with the
    // value 0xA5000002.
    ASSERT_EQ(log.size(), size_t{kDspMemoryWords});
    for (ULONG i = 0; i < kDspMemoryWords; ++i) {
        EXPECT_EQ(log[i].offset, kDspMemoryOffset + 4 * i);
        EXPECT_EQ(log[i].value, 0xA5000000 | i);
    }
    // Has to come before the short image is written. The image is valid at this point, so the save
    // during teardown writes DspRegs and would replace the short image.
    DestroyContext(s);

    // An image of another size is not taken.
    UCHAR shortImage[16] = {1, 2, 3};
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, s.keyPath.c_str(), u"DspRegs", REG_BINARY, shortImage,
                                    sizeof shortImage),
              STATUS_SUCCESS);
    // DspRegsValid is still in the key from the earlier save, which leaves the size of DspRegs as
    // the reason for the refusal.
    ASSERT_TRUE(Build(s));
    EXPECT_FALSE(LoadDspImage(s.context));
    EXPECT_FALSE(s.context->DspImageValid);
}

}  // namespace
