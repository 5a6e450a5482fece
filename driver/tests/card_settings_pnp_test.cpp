// The settings block of cards that the PnP manager starts with the driver:
// the identification, the card key of the instance, the save when a
// core-interface handle closes, and what a reboot and a restart read back.
#include <cstring>

#include "config/card_settings.h"
#include "coreif/coreif_requests.h"
#include "core/card_context.h"
#include "card_context_fixture.h"
#include "driver_machine.h"
#include "support/win32_values.h"

namespace {

constexpr char16_t kCard0Key[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavrinzx8\\parameters\\card0";

void SetCard0(const char16_t* name, ULONG value) {
    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kCard0Key)), STATUS_SUCCESS);
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kCard0Key, name, REG_DWORD, &value, sizeof value),
              STATUS_SUCCESS);
}

std::vector<std::u16string> Card0Values() { return KeyValueNames(kCard0Key); }

// A machine whose registry outlives it, with cards started by hand (the
// kernel ASIO engine is not built).
class SettingsMachine {
public:
    explicit SettingsMachine(std::shared_ptr<machine::registry::Store> store) : m_(std::move(store)) {
        // The service's key, as installing the driver leaves it.
        EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kServiceKey)), STATUS_SUCCESS);
    }
    CARD_INSTANCE* plug(unsigned slot, uint16_t device, int revision = -1) {
        return m_.plug_started(slot, device, revision);
    }
    DriverMachine& m() { return m_; }

private:
    DriverMachine m_;
};

TEST(CardSettingsPnp, StartedCardSavesAtTheFirstCloseOfAHandle) {
    SettingsMachine sm(machine::registry::Store::open_memory());
    sm.plug(0, 0x4780);
    CARD_CONTEXT* ctx = CardContextByNumber(0);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(ctx->StartResult, 1);
    TCardConfig block;
    GetCardConfig(ctx, &block);
    // The identification of the card's ids and its FPGA build word.
    EXPECT_EQ(block.ProductInfo.VID, PackCode("1591"));
    EXPECT_EQ(block.ProductInfo.PID, PackCode("4780"));
    EXPECT_EQ(block.ProductInfo.RID, PackCode("02"));
    EXPECT_EQ(block.ProductInfo.BID, DriverMachine::kFpgaBuild);
    EXPECT_EQ(block.ProductInfo.HwFlags, HWF_ZX8);
    TCardConfig defaults = DEFAULT_CARD_CONFIG;
    defaults.ProductInfo = block.ProductInfo;
    EXPECT_EQ(std::memcmp(&block, &defaults, sizeof block), 0);
    EXPECT_TRUE(Card0Values().empty());

    auto handle = sm.m().open_coreif(0);
    ASSERT_TRUE(handle);
    // GET through the handle gives the card's block.
    TCardConfig got;
    ULONG_PTR info = 0;
    EXPECT_EQ(sm.m().ioctl(*handle, IOCTL_COREIF_GET_CONFIG, nullptr, 0, &got, sizeof got, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, sizeof got);
    EXPECT_EQ(std::memcmp(&got, &block, sizeof got), 0);
    EXPECT_EQ(sm.m().ioctl(*handle, IOCTL_COREIF_GET_CONFIG, nullptr, 0, &got, sizeof got - 1),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(sm.m().ioctl(*handle, IOCTL_COREIF_SET_CONFIG, &got, sizeof got - 1, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    handle.reset();  // CLEANUP saves
    const auto names = Card0Values();
    // The block's values, the mixer values of 16 output pairs (8 each) and
    // 16 input pairs (2 each), the hardware options.
    ASSERT_EQ(names.size(), 18u + 16u * 8u + 16u * 2u + 3u + 1u + 4u + 8u + 1u);
    EXPECT_EQ(names.front(), u"SyncBusMaster");
    EXPECT_EQ(names.back(), u"Es9026_R07");
    for (const char16_t* loadOnly : {u"IgnoreHwErrors", u"AcceptAnyRevId", u"ForceFwUpload", u"DmaLoopback",
                                     u"DmaMaxChannels", u"DmaNumChnPerSlice", u"DmaNumBlocksAllocStep",
                                     u"SpiClkDiv", u"AsioResetOutVol", u"AsioResetInpVol", u"NoTdm",
                                     u"DmaNoPreload", u"IntSource", u"DmaWaitMcs"})
        EXPECT_EQ(std::count(names.begin(), names.end(), std::u16string(loadOnly)), 0);
    EXPECT_EQ(sm.m().shutdown(), "");
}

TEST(CardSettingsPnp, RebootAndRestartReadTheSavedBlock) {
    auto store = machine::registry::Store::open_memory();
    TCardConfig expected;
    {
        SettingsMachine sm(store);
        sm.plug(0, 0x8320);
        CARD_CONTEXT* ctx = CardContextByNumber(0);
        ASSERT_NE(ctx, nullptr);
        TCardConfig block;
        GetCardConfig(ctx, &block);
        block.ClockMode = _cm384max;
        block.DefaultRate = 96000;
        block.ClkNodeCfg[0].idPrefCsrc = 4;
        block.PciCfg.DmaNumBlocks = 32;
        block.MultiChnCfg[0] = {6, 8};
        block.DefaultSampleFormat = {32, 192000};
        block.WcMode = _wcmSC64;
        block.hdwOpt.AllowSrcUse[0] = 0;
        block.hdwOpt.Const4xkHz[0] = 1;
        block.Es9026_R07 = 0x60;
        expected = block;
        block.PciCfg.ForceFwUpload = 1;  // load only
        block.SpiClkDiv = 7;             // load only
        EXPECT_EQ(SetCardSettings(ctx, &block), 1);
        TCardConfig got;
        GetCardConfig(ctx, &got);
        EXPECT_EQ(std::memcmp(&got, &block, sizeof got), 0);
        EXPECT_EQ(sm.m().shutdown(), "");
    }
    SettingsMachine sm(store);
    sm.plug(0, 0x8320);
    TCardConfig got;
    GetCardConfig(CardContextByNumber(0), &got);
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0);
    // A restart of the card: removed and started again.
    ASSERT_EQ(sm.m().unplug(0), STATUS_SUCCESS);
    EXPECT_EQ(CardContextByNumber(0), nullptr);
    sm.plug(0, 0x8320);
    GetCardConfig(CardContextByNumber(0), &got);
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0);
    EXPECT_EQ(sm.m().shutdown(), "");
}

TEST(CardSettingsPnp, FirmwareUpdateOnlyCardSavesNothing) {
    SettingsMachine sm(machine::registry::Store::open_memory());
    sm.m().plug(0, 0x4982, 0x02);  // known product, unknown revision: starts through PnP
    CARD_CONTEXT* ctx = CardContextByNumber(0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->StartResult, -38);
    TCardConfig block;
    GetCardConfig(ctx, &block);
    block.ClockMode = _cm48;
    EXPECT_EQ(SetCardSettings(ctx, &block), 1);
    sm.m().open_coreif(0).reset();
    ASSERT_EQ(sm.m().unplug(0), STATUS_SUCCESS);
    EXPECT_TRUE(Card0Values().empty());
    EXPECT_EQ(sm.m().shutdown(), "");
}

TEST(CardSettingsPnp, ARefusedContextFailsTheStartAndLeavesNothing) {
    SettingsMachine sm(machine::registry::Store::open_memory());
    SetCard0(u"IntSource", 2);
    SetCard0(u"MultiChn0_Count", 4);
    sm.m().plug(0, 0x4780);
    const CardState st = sm.m().state(0);
    EXPECT_EQ(st.initMsg, u"InitAndStartCardInstance: InitOsIndependent FAILED.");
    EXPECT_EQ(st.initMinor, 1u);
    EXPECT_EQ(st.initMajor, static_cast<ULONG>(STATUS_NO_MEMORY));
    EXPECT_EQ(CardContextCount(), 0u);
    EXPECT_EQ(CardContextByNumber(0), nullptr);
    EXPECT_EQ(sm.m().open_coreif(0), nullptr);  // the failed start's stack went
    EXPECT_EQ(Card0Values().size(), 2u);
    sm.m().unplug(0);
    EXPECT_EQ(sm.m().shutdown(), "");
}

// SET of a multichannel group the card cannot build, through the card's
// handle: refused with the input's error, the stored block kept, and the
// card starts again with it.
TEST(CardSettingsPnp, SetRefusesAGroupTheCardCannotBuildAndTheCardStartsAgain) {
    auto store = machine::registry::Store::open_memory();
    TCardConfig before;
    {
        SettingsMachine sm(store);
        sm.plug(0, 0x4780);
        auto handle = sm.m().open_coreif(0);
        ASSERT_TRUE(handle);
        ASSERT_EQ(sm.m().ioctl(*handle, IOCTL_COREIF_GET_CONFIG, nullptr, 0, &before, sizeof before), STATUS_SUCCESS);
        TCardConfig block = before;
        block.MultiChnCfg[0] = {6, 4};  // AES pairs with TDM pairs
        block.ClockMode = _cm96;
        EXPECT_EQ(sm.m().ioctl(*handle, IOCTL_COREIF_SET_CONFIG, &block, sizeof block, nullptr, 0),
                  STATUS_INVALID_PARAMETER);
        TCardConfig got;
        ASSERT_EQ(sm.m().ioctl(*handle, IOCTL_COREIF_GET_CONFIG, nullptr, 0, &got, sizeof got), STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(&got, &before, sizeof got), 0);
        // A group it can build is taken.
        block.MultiChnCfg[0] = {0, 4};
        EXPECT_EQ(sm.m().ioctl(*handle, IOCTL_COREIF_SET_CONFIG, &block, sizeof block, nullptr, 0), STATUS_SUCCESS);
        before = block;
        handle.reset();
        EXPECT_EQ(sm.m().shutdown(), "");
    }
    // The restart: PnP starts the card whole (its context built), and by
    // hand it gets its group.
    SettingsMachine sm(store);
    sm.m().plug(0, 0x4780);
    EXPECT_EQ(sm.m().state(0).initMsg, MSG_START_OK);
    ASSERT_EQ(sm.m().unplug(0), STATUS_SUCCESS);
    sm.plug(0, 0x4780);
    CARD_CONTEXT* ctx = CardContextByNumber(0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(std::memcmp(ctx->Settings, &before, sizeof before), 0);
    ASSERT_NE(ctx->Blocks[BLOCK_MULTICHANNEL], nullptr);
    EXPECT_EQ(ctx->Blocks[BLOCK_MULTICHANNEL]->FirstPair, 0u);
    EXPECT_EQ(sm.m().shutdown(), "");
}

// A stored group the card cannot build (an older version's, or written by
// hand) leaves the card without a multichannel group, never without a context.
TEST(CardSettingsPnp, AStoredGroupTheCardCannotBuildLeavesNoGroup) {
    SettingsMachine sm(machine::registry::Store::open_memory());
    SetCard0(u"MultiChn0_First", 6);
    SetCard0(u"MultiChn0_Count", 4);
    sm.m().plug(0, 0x4780);
    EXPECT_EQ(sm.m().state(0).initMsg, MSG_START_OK);  // past its context
    CARD_CONTEXT* started = CardContextByNumber(0);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->Blocks[BLOCK_MULTICHANNEL], nullptr);
    EXPECT_EQ(started->Settings->MultiChnCfg[0].Count, 0u);
    ASSERT_EQ(sm.m().unplug(0), STATUS_SUCCESS);
    // The started card saved its settings at its removal; the bad group again.
    SetCard0(u"MultiChn0_First", 6);
    SetCard0(u"MultiChn0_Count", 4);
    sm.m().plug(0, 0x4780, 0x03);  // firmware-update-only: the card runs through PnP
    CARD_CONTEXT* ctx = CardContextByNumber(0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(sm.m().state(0).initMsg, MSG_INVALID_FPGA);
    EXPECT_EQ(ctx->Blocks[BLOCK_MULTICHANNEL], nullptr);
    EXPECT_EQ(ctx->Settings->MultiChnCfg[0].Count, 0u);
    EXPECT_EQ(sm.m().shutdown(), "");
}

// DWORD and binary values of another size than their field, written as a
// program writes them before the driver loads, read as missing.
TEST(CardSettingsPnp, ValuesOfAnotherSizeReadAsMissing) {
    const std::u16string parameters = u"System\\CurrentControlSet\\Services\\tavrinzx8\\parameters";
    for (ULONG size : {2u, 8u, 16u, 64u}) {
        SCOPED_TRACE(size);
        SettingsMachine sm(machine::registry::Store::open_memory());
        std::vector<UCHAR> big(size, 0x7F);
        for (const char16_t* name : {u"WDMA_MINMAPPINGSIZE", u"IRQ_TIMERINTERVAL"})
            ASSERT_EQ(SetMachineValueWin32(parameters, name, REG_DWORD, big.data(), size), 0);
        for (const char16_t* name : {u"DefaultRate", u"ClockMode", u"MultiChn0_First", u"Es9026_R07"})
            ASSERT_EQ(SetMachineValueWin32(parameters + u"\\card0", name, REG_DWORD, big.data(), size), 0);
        ASSERT_EQ(SetMachineValueWin32(parameters + u"\\card0", u"DspRegsValid", REG_DWORD, big.data(), size), 0);
        sm.plug(0, 0x4780);
        ASSERT_NE(g_DriverGlobal, nullptr);
        EXPECT_EQ(g_DriverGlobal->WdmaMinMappingSize, 128u);
        EXPECT_EQ(g_DriverGlobal->IrqTimerInterval, 500u);
        CARD_CONTEXT* ctx = CardContextByNumber(0);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->Settings->DefaultRate, DEFAULT_CARD_CONFIG.DefaultRate);
        EXPECT_EQ(ctx->Settings->ClockMode, DEFAULT_CARD_CONFIG.ClockMode);
        EXPECT_EQ(ctx->Settings->MultiChnCfg[0].First, DEFAULT_CARD_CONFIG.MultiChnCfg[0].First);
        EXPECT_EQ(ctx->Settings->Es9026_R07, DEFAULT_CARD_CONFIG.Es9026_R07);
        EXPECT_FALSE(ctx->DspImageValid);
        EXPECT_EQ(sm.m().shutdown(), "");
    }
}

}  // namespace
