// The settings block of cards that the PnP manager starts with the driver:
// the identification, the card key of the instance, the save when a
// core-interface handle closes, and what a reboot and a restart read back.
#include <cstring>

#include "config/card_settings.h"
#include "context/card_context.h"
#include "card_context_fixture.h"
#include "driver_machine.h"

namespace {

constexpr char16_t kCard0Key[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavrinzx8\\parameters\\card0";

void SetCard0(const char16_t* name, ULONG value) {
    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kCard0Key)), STATUS_SUCCESS);
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kCard0Key, name, REG_DWORD, &value, sizeof value),
              STATUS_SUCCESS);
}

std::vector<std::u16string> Card0Values() { return KeyValueNames(kCard0Key); }

// A machine whose registry outlives it, with cards that start.
class SettingsMachine {
public:
    explicit SettingsMachine(std::shared_ptr<machine::registry::Store> store) {
        machine::registry::set_current(store);
        store->boot();
        // The service's key, as installing the driver leaves it.
        EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kServiceKey)), STATUS_SUCCESS);
        FakeStages::install(&cards_);
    }
    std::shared_ptr<simcard::Card> plug(unsigned slot, uint16_t device, int revision = -1) {
        auto card = m_.plug(slot, device, revision);
        cards_.push_back(card);
        return card;
    }
    DriverMachine& m() { return m_; }

private:
    DriverMachine m_;
    std::vector<std::shared_ptr<simcard::Card>> cards_;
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
    handle.reset();  // CLEANUP saves
    const auto names = Card0Values();
    ASSERT_EQ(names.size(), 18u + 3u + 1u + 4u + 8u + 1u);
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
        SetCardConfig(ctx, &block);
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
    sm.plug(0, 0x4982, 0x02);  // known product, unknown revision
    CARD_CONTEXT* ctx = CardContextByNumber(0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->StartResult, -38);
    TCardConfig block;
    GetCardConfig(ctx, &block);
    block.ClockMode = _cm48;
    SetCardConfig(ctx, &block);
    sm.m().open_coreif(0).reset();
    ASSERT_EQ(sm.m().unplug(0), STATUS_SUCCESS);
    EXPECT_TRUE(Card0Values().empty());
    EXPECT_EQ(sm.m().shutdown(), "");
}

TEST(CardSettingsPnp, ARefusedContextFailsTheStartAndLeavesNothing) {
    struct Case {
        const char16_t* name;
        ULONG value;
    } const cases[] = {{u"IntSource", 2}, {u"MultiChn0_First", 6}};
    for (const Case& c : cases) {
        SettingsMachine sm(machine::registry::Store::open_memory());
        SetCard0(c.name, c.value);
        SetCard0(u"MultiChn0_Count", 4);
        sm.plug(0, 0x4780);
        const CardState st = sm.m().state(0);
        EXPECT_EQ(st.initMsg, u"InitAndStartCardInstance: InitOsIndependent FAILED.");
        EXPECT_EQ(st.initMinor, 1u);
        EXPECT_EQ(st.initMajor, static_cast<ULONG>(STATUS_NO_MEMORY));
        EXPECT_EQ(CardContextCount(), 0u);
        EXPECT_EQ(CardContextByNumber(0), nullptr);
        sm.m().open_coreif(0).reset();  // no save from a half-built context
        EXPECT_EQ(Card0Values().size(), 2u);
        sm.m().unplug(0);
        EXPECT_EQ(sm.m().shutdown(), "");
    }
}

}  // namespace
