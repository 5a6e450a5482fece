// The kernel ASIO engine's clock side on started cards: the clock-setup
// list, applying a setup to the settings copies and the cards, the
// counters' modes, rates, latencies, channel states, the status buffer's
// refill on a clock's lock change and the cards' restore by the last
// engine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "asio/asio_clocks.h"
#include "asio/asio_internal.h"
#include "clock/clock.h"
#include "config/card_settings.h"
#include "driver_machine.h"
#include "pair/pair.h"
#include "kernel/io_user.h"
#include "kernel/ps.h"
#include "tavrinzx8/asio_device.h"
#include "tavrinzx8/card_registers.h"
#include "win32/rtlerror.h"
#include "worker/worker.h"

namespace {

constexpr uint16_t kZx8 = 0x4780;
constexpr ULONG kBadWord = 0xEEEEEEEE;

// Started ZX8 cards whose periodic work the test drives itself.
struct Cards {
    DriverMachine m;
    std::vector<CARD_CONTEXT*> ctx;
    std::vector<ASIO_ENGINE*> engines;

    explicit Cards(unsigned count = 1) {
        HandStart how;
        how.interrupt = false;
        for (unsigned slot = 0; slot < count; ++slot) {
            CARD_INSTANCE* instance = m.plug_started(slot, kZx8, -1, how);
            ctx.push_back(instance ? instance->Context : nullptr);
        }
    }
    ~Cards() {
        for (ASIO_ENGINE* e : engines) AsioDestroyEngine(e);
        kernel::io::wait_idle();
        EXPECT_EQ(m.shutdown(), "");
    }
    ASIO_ENGINE* Engine() {
        ASIO_ENGINE* e = AsioMakeEngine(nullptr);
        if (e) engines.push_back(e);
        return e;
    }
    void Destroy(ASIO_ENGINE* e) {
        AsioDestroyEngine(e);
        std::erase(engines, e);
    }
    // Every pair of a card, inputs first.
    static std::vector<CHANNEL_PAIR*> PairsOf(CARD_CONTEXT* c) {
        std::vector<CHANNEL_PAIR*> pairs;
        for (ULONG direction : {ULONG(PAIR_INPUT), ULONG(PAIR_OUTPUT)})
            for (ULONG i = 0; CHANNEL_PAIR* p = FindPair(c, direction, i); ++i) pairs.push_back(p);
        return pairs;
    }
    // The settings block changed and applied as the control panel's would be.
    template <class F>
    static void Configure(CARD_CONTEXT* c, F change) {
        TCardConfig block;
        GetCardConfig(c, &block);
        change(block);
        SetCardConfig(c, &block);
    }
    // Periodic jobs until the round robin has read the source once more.
    static void ReadSource(CARD_CONTEXT* c, ULONG index) {
        WORKER_JOB job{};
        job.Context = c;
        for (int guard = 0; guard < 10000; ++guard) {
            const bool finishing = c->MeasureRunning && c->MeasureSource == index;
            CardPeriodicJob(&job);
            if (finishing && !c->MeasureRunning) return;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        ADD_FAILURE() << "source " << index << " never read";
    }
};

std::vector<std::string> Names(const ASIO_ENGINE* e) {
    std::vector<std::string> names;
    for (ULONG i = 0; i < e->NumClockSetups; ++i) {
        EXPECT_EQ(e->Setups[i].Index, i);
        names.emplace_back(e->Setups[i].Name);
    }
    return names;
}

ULONG SetupNamed(const ASIO_ENGINE* e, const std::string& name) {
    for (ULONG i = 0; i < e->NumClockSetups; ++i)
        if (name == e->Setups[i].Name) return i;
    ADD_FAILURE() << "no setup " << name;
    return 0;
}

LONG Select(ASIO_ENGINE* e, const std::vector<CHANNEL_PAIR*>& pairs, ULONG setup = 0) {
    return AsioSetChannelSet(e, setup, static_cast<ULONG>(pairs.size()), pairs.data());
}

const std::vector<std::string> kOneCard = {
    "Present Clock Setup", "Internal", "SyncBus", "Word/Super-Clock", "AES Input 1", "AES Input 2", "AES Input 3",
    "AES Input 4"};

// ---------------------------------------------------------------- the list

TEST(AsioClocks, SetupListOfOneAndOfTwoCards) {
    {
        Cards one;
        ASSERT_NE(one.ctx[0], nullptr);
        ASIO_ENGINE* e = one.Engine();
        ASSERT_NE(e, nullptr);
        // Without pairs the driver's first card gives the list; the TDM bus
        // is never offered, the internal and sync-bus setups appear once.
        EXPECT_EQ(Names(e), kOneCard);
        EXPECT_EQ(e->Setups[0].Source, nullptr);
        EXPECT_EQ(e->Setups[1].Variant, 0u);
        EXPECT_EQ(e->Setups[3].Variant, 1u);
        EXPECT_EQ(e->Setups[3].Source, one.ctx[0]->ClockSources[CLOCK_WORD]);
        EXPECT_TRUE(e->HasVariant0Setup && e->HasSyncBusSetup);
        ASSERT_EQ(Select(e, Cards::PairsOf(one.ctx[0])), 1);
        EXPECT_EQ(Names(e), kOneCard);
    }
    Cards two(2);
    ASSERT_NE(two.ctx[1], nullptr);
    ASIO_ENGINE* e = two.Engine();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(Select(e, Cards::PairsOf(two.ctx[1])), 1);
    // The engine's first card (card 2) gives the internal clock; the second
    // card's internal clock and sync bus are not offered again.
    const std::vector<std::string> expected = {
        "Present Clock Setup",      "Internal",           "SyncBus",            "Card 1 Word/Super-Clock",
        "Card 1 AES Input 1",       "Card 1 AES Input 2", "Card 1 AES Input 3", "Card 1 AES Input 4",
        "Card 2 Word/Super-Clock",  "Card 2 AES Input 1", "Card 2 AES Input 2", "Card 2 AES Input 3",
        "Card 2 AES Input 4"};
    EXPECT_EQ(Names(e), expected);
    EXPECT_EQ(e->Setups[1].Source, two.ctx[1]->ClockSources[CLOCK_INTERNAL]);
    EXPECT_EQ(e->Setups[2].Source, two.ctx[1]->ClockSources[CLOCK_SYNC_BUS]);
}

TEST(AsioClocks, RestrictionsTwoVariantsAndTheExcludedFlag) {
    Cards c;
    CARD_CONTEXT* card = c.ctx[0];
    ASSERT_NE(card, nullptr);
    CLOCK_SOURCE* wc = card->ClockSources[CLOCK_WORD];
    CLOCK_SOURCE* aes1 = card->ClockSources[CLOCK_AES_FIRST];
    CHANNEL_PAIR* first = FindPair(card, PAIR_INPUT, 0);
    ASSERT_NE(first, nullptr);
    const ULONG block = first->Block->Index;
    CHANNEL_PAIR* other = nullptr;
    for (CHANNEL_PAIR* p : Cards::PairsOf(card))
        if (p->Block->Index != block) other = p;
    ASSERT_NE(other, nullptr);
    // The word clock is not offered while a pair of its block is selected;
    // AES input 1 never; AES input 2 offers both variants, the internal
    // one under its empty first name being skipped as a second variant 0.
    wc->Restriction[1] = static_cast<UCHAR>(block);
    aes1->Restriction[1] = 255;
    card->ClockSources[CLOCK_AES_FIRST + 1]->TwoVariants = TRUE;
    card->ClockSources[CLOCK_AES_FIRST + 2]->Excluded = TRUE;
    ASIO_ENGINE* e = c.Engine();
    ASSERT_NE(e, nullptr);
    struct Case {
        std::vector<CHANNEL_PAIR*> pairs;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {{other}, {"Present Clock Setup", "Internal", "SyncBus", "Word/Super-Clock", "AES Input 2", "AES Input 4"}},
        {{first}, {"Present Clock Setup", "Internal", "SyncBus", "AES Input 2", "AES Input 4"}},
    };
    for (const Case& k : cases) {
        ASSERT_EQ(Select(e, k.pairs), 1);
        EXPECT_EQ(Names(e), k.names);
    }
    // With variant 0 still free the second variant of AES input 2 counts.
    card->ClockSources[CLOCK_INTERNAL]->Restriction[0] = 255;
    ASSERT_EQ(Select(e, {other}), 1);
    const std::vector<std::string> both = {"Present Clock Setup", "SyncBus", "Word/Super-Clock", "AES Input 2", "",
                                           "AES Input 4"};
    EXPECT_EQ(Names(e), both);
    EXPECT_EQ(e->Setups[4].Variant, 0u);
    EXPECT_EQ(e->Setups[4].Source, card->ClockSources[CLOCK_AES_FIRST + 1]);
    // No pairs, more than all cards have: refused.
    EXPECT_EQ(AsioSetChannelSet(e, 0, 0, nullptr), -49);
    std::vector<CHANNEL_PAIR*> tooMany = Cards::PairsOf(card);
    tooMany.push_back(first);
    EXPECT_EQ(Select(e, tooMany), -49);
}

// ---------------------------------------------------------------- applying setups

TEST(AsioClocks, ASetupOnTwoCardsMakesItsCardTheSyncMasterAndEntry0RestoresBoth) {
    Cards c(2);
    ASSERT_NE(c.ctx[1], nullptr);
    CARD_CONTEXT* a = c.ctx[0];
    CARD_CONTEXT* b = c.ctx[1];
    ASIO_ENGINE* e = c.Engine();
    ASSERT_NE(e, nullptr);
    const auto pairs = std::vector<CHANNEL_PAIR*>{FindPair(a, PAIR_OUTPUT, 0), FindPair(b, PAIR_OUTPUT, 0)};
    ASSERT_EQ(Select(e, pairs), 1);
    ASSERT_EQ(e->NumCards, 2u);
    EXPECT_EQ(e->CurrentSetup, 0u);
    EXPECT_EQ(AsioSetupClaims(0) + AsioSetupClaims(1), 0);

    // Entry 0 again without a claim applies nothing to the cards.
    const uint64_t writesA = c.m.card(0)->write_count(), writesB = c.m.card(1)->write_count();
    ASSERT_EQ(AsioSelectClockSetup(e, 0), 1u);
    EXPECT_EQ(c.m.card(0)->write_count(), writesA);
    EXPECT_EQ(c.m.card(1)->write_count(), writesB);

    const ULONG wc2 = SetupNamed(e, "Card 2 Word/Super-Clock");
    ASSERT_EQ(AsioSelectClockSetup(e, wc2), 1u);
    EXPECT_EQ(e->CurrentSetup, wc2);
    const TCardConfig& ca = *e->Copies[0];
    const TCardConfig& cb = *e->Copies[1];
    EXPECT_EQ(cb.ClkSrcCfg[CLOCK_WORD].Synced, 1);
    EXPECT_EQ(cb.SyncBusMaster, 1);
    EXPECT_EQ(cb.SyncBusClock, static_cast<uint32_t>(CLOCK_WORD));
    EXPECT_EQ(cb.ClkNodeCfg[0].idPrefCsrc, static_cast<int32_t>(CLOCK_WORD));
    EXPECT_EQ(cb.ClkNodeCfg[0].ClockSwitchMode, _csmNoAuto);
    EXPECT_EQ(ca.SyncBusMaster, 0);
    EXPECT_EQ(ca.ClkNodeCfg[0].idPrefCsrc, static_cast<int32_t>(CLOCK_SYNC_BUS));
    EXPECT_EQ(ca.ClkNodeCfg[0].ClockSwitchMode, _csmNoAuto);
    // Applied to the cards; the live blocks keep the user's settings.
    EXPECT_TRUE(b->SyncBusMaster);
    EXPECT_FALSE(a->SyncBusMaster);
    EXPECT_EQ(a->ClockNode->idPrefCsrc, static_cast<LONG>(CLOCK_SYNC_BUS));
    EXPECT_EQ(b->ClockNode->idPrefCsrc, static_cast<LONG>(CLOCK_WORD));
    EXPECT_EQ(b->Settings->SyncBusMaster, 0);
    EXPECT_EQ(AsioSetupClaims(0), 1);
    EXPECT_EQ(AsioSetupClaims(1), 1);
    EXPECT_EQ(e->SetupClaim, 1u);

    // The sync bus: no card drives it.
    ASSERT_EQ(AsioSelectClockSetup(e, SetupNamed(e, "SyncBus")), 1u);
    EXPECT_EQ(e->Copies[0]->SyncBusMaster, 0);
    EXPECT_EQ(e->Copies[1]->SyncBusMaster, 0);
    EXPECT_FALSE(b->SyncBusMaster);
    EXPECT_EQ(AsioSetupClaims(1), 1) << "a claim is raised once per engine";

    // Entry 0: the copies are the live blocks again and the cards run on
    // them; the claims are lowered.
    ASSERT_EQ(AsioSelectClockSetup(e, SetupNamed(e, "Card 2 Word/Super-Clock")), 1u);
    const uint64_t before = c.m.card(1)->write_count();
    ASSERT_EQ(AsioSelectClockSetup(e, 0), 1u);
    EXPECT_GT(c.m.card(1)->write_count(), before);
    EXPECT_EQ(std::memcmp(e->Copies[0], a->Settings, sizeof(TCardConfig)), 0);
    EXPECT_EQ(std::memcmp(e->Copies[1], b->Settings, sizeof(TCardConfig)), 0);
    EXPECT_FALSE(b->SyncBusMaster);
    EXPECT_EQ(b->ClockNode->idPrefCsrc, b->Settings->ClkNodeCfg[0].idPrefCsrc);
    EXPECT_EQ(AsioSetupClaims(0) + AsioSetupClaims(1), 0);
    EXPECT_EQ(e->SetupClaim, 0u);
    // An index past the list is refused.
    EXPECT_EQ(AsioSelectClockSetup(e, e->NumClockSetups), 0u);
}

TEST(AsioClocks, ASetupOnACardOutsideTheEngineIsRestoredByEntry0) {
    Cards c(2);
    ASSERT_NE(c.ctx[1], nullptr);
    CARD_CONTEXT* outside = c.ctx[1];
    ASIO_ENGINE* e = c.Engine();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(Select(e, {FindPair(c.ctx[0], PAIR_INPUT, 0)}), 1);
    ASSERT_EQ(AsioSelectClockSetup(e, SetupNamed(e, "Card 2 AES Input 1")), 1u);
    EXPECT_TRUE(outside->SyncBusMaster);
    EXPECT_FALSE(c.ctx[0]->SyncBusMaster);
    EXPECT_EQ(e->Copies[0]->ClkNodeCfg[0].idPrefCsrc, static_cast<int32_t>(CLOCK_SYNC_BUS));
    EXPECT_EQ(AsioSetupClaims(1), 1);
    ASSERT_EQ(AsioSelectClockSetup(e, 0), 1u);
    EXPECT_FALSE(outside->SyncBusMaster);
    EXPECT_EQ(std::memcmp(e->Copies[1], outside->Settings, sizeof(TCardConfig)), 0);
    EXPECT_EQ(AsioSetupClaims(1), 0);

    // One card in the engine and the setup's source on it: the sync-bus
    // master stays as the settings have it.
    ASSERT_EQ(AsioSelectClockSetup(e, SetupNamed(e, "Card 1 Word/Super-Clock")), 1u);
    EXPECT_EQ(e->Copies[0]->SyncBusMaster, c.ctx[0]->Settings->SyncBusMaster);
    EXPECT_EQ(e->Copies[0]->ClkNodeCfg[0].idPrefCsrc, static_cast<int32_t>(CLOCK_WORD));
}

// ---------------------------------------------------------------- counters

TEST(AsioClocks, CounterModesByCardsAndUsers) {
    Cards c(2);
    ASSERT_NE(c.ctx[1], nullptr);
    const auto all0 = Cards::PairsOf(c.ctx[0]);
    const auto all1 = Cards::PairsOf(c.ctx[1]);
    struct Case {
        const char* what;
        std::vector<CHANNEL_PAIR*> pairs;
        TStartStopMode mode0, mode1;  // in the copies (a card outside: its live mode)
        ULONG syncClaim;
    };
    const TStartStopMode live1 = c.ctx[1]->Settings->CounterCfg[0].StartStopMode;
    const Case cases[] = {
        {"every pair of one card of two", all0, _Synchron, live1, 0},
        {"one pair of one card", {all0[0]}, _Autonom, live1, 0},
        {"two cards", {all0[0], all1[0]}, _SyncBus, _SyncBus, 1},
    };
    for (const Case& k : cases) {
        ASIO_ENGINE* e = c.Engine();
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(Select(e, k.pairs), 1) << k.what;
        EXPECT_EQ(e->Copies[0]->CounterCfg[0].StartStopMode, k.mode0) << k.what;
        EXPECT_EQ(e->Copies[1]->CounterCfg[0].StartStopMode, k.mode1) << k.what;
        EXPECT_EQ(e->SyncClaim, k.syncClaim) << k.what;
        c.Destroy(e);
    }

    // A counter another engine owns, and a sync claim another engine holds.
    ASIO_ENGINE* owner = c.Engine();
    ASSERT_EQ(Select(owner, all0), 1);
    ASSERT_EQ(owner->Copies[0]->CounterCfg[0].StartStopMode, _Synchron);
    ASIO_ENGINE* second = c.Engine();
    ASSERT_EQ(Select(second, all0), 1);
    EXPECT_EQ(second->Copies[0]->CounterCfg[0].StartStopMode, _Autonom);
    c.Destroy(owner);
    c.Destroy(second);
    ASIO_ENGINE* sync = c.Engine();
    ASSERT_EQ(Select(sync, {all0[0], all1[0]}), 1);
    ASSERT_EQ(sync->SyncClaim, 1u);
    ASIO_ENGINE* late = c.Engine();
    ASSERT_EQ(Select(late, {all0[1], all1[1]}), 1);
    EXPECT_EQ(late->SyncClaim, 0u);
    EXPECT_EQ(late->Copies[0]->CounterCfg[0].StartStopMode, _Autonom);

    // The counter itself takes the mode only when the clock parts are
    // applied (a setup other than entry 0).
    c.Destroy(sync);
    c.Destroy(late);
    const TStartStopMode before = c.ctx[0]->PairCounter->StartStopMode;
    ASIO_ENGINE* e = c.Engine();
    ASSERT_EQ(Select(e, {all0[0], all1[0]}), 1);
    EXPECT_EQ(c.ctx[0]->PairCounter->StartStopMode, before);
    ASSERT_EQ(Select(e, {all0[0], all1[0]}, SetupNamed(e, "Internal")), 1);
    EXPECT_EQ(c.ctx[0]->PairCounter->StartStopMode, _SyncBus);
    EXPECT_TRUE(c.ctx[0]->PairCounter->SyncStart);
    EXPECT_EQ(c.ctx[1]->PairCounter->StartStopMode, _SyncBus);
    // The counters' synchronous-start bit in both cards' run registers, and
    // gone again with the live settings the last engine restores.
    for (unsigned k = 0; k < 2; ++k)
        EXPECT_EQ(c.m.card(k)->reg(0, zx8reg::kRun * 4) & zx8reg::kRunSyncStart, zx8reg::kRunSyncStart) << k;
    c.Destroy(e);
    for (unsigned k = 0; k < 2; ++k) {
        EXPECT_FALSE(c.ctx[k]->PairCounter->SyncStart) << k;
        EXPECT_EQ(c.m.card(k)->reg(0, zx8reg::kRun * 4) & zx8reg::kRunSyncStart, 0u) << k;
    }
}

TEST(AsioClocks, OneCardAloneGetsTheSyncBusModeForAllItsPairs) {
    Cards c;
    ASIO_ENGINE* e = c.Engine();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(Select(e, Cards::PairsOf(c.ctx[0])), 1);
    EXPECT_EQ(e->Copies[0]->CounterCfg[0].StartStopMode, _SyncBus);
    EXPECT_EQ(e->SyncClaim, 1u);
}

// ---------------------------------------------------------------- rates

TEST(AsioClocks, RatesWithAndWithoutPairsAndAnotherUser) {
    Cards c;
    CARD_CONTEXT* card = c.ctx[0];
    ASSERT_NE(card, nullptr);
    ASIO_ENGINE* e = c.Engine();
    ASSERT_NE(e, nullptr);
    // Without pairs the rate is only remembered; the card's clock answers.
    EXPECT_EQ(AsioCurrentRate(e), 44100u);
    ASSERT_EQ(AsioSetRate(e, 48000), 1u);
    EXPECT_EQ(e->Rate, 48000u);
    EXPECT_EQ(card->RateInForce, 44100u);
    EXPECT_EQ(AsioCurrentRate(e), 44100u);
    EXPECT_EQ(AsioSetRate(e, 0), 0u);

    const auto pairs = Cards::PairsOf(card);
    ASSERT_EQ(Select(e, {pairs[0], pairs.back()}), 1);
    EXPECT_EQ(e->Rate, 44100u) << "the master clock's rate";
    struct Can {
        ULONG rate, yes;
    };
    for (const Can& k : {Can{48000, 1}, Can{96000, 1}, Can{1000, 0}, Can{1000000, 0}, Can{0, 0}})
        EXPECT_EQ(AsioCanRate(e, k.rate), k.yes) << k.rate;
    ASSERT_EQ(AsioSetRate(e, 48000), 1u);
    EXPECT_EQ(card->RateInForce, 48000u);
    EXPECT_EQ(AsioCurrentRate(e), 48000u);
    EXPECT_EQ(e->RateChanged, 1u) << "the master clock told its rate";
    EXPECT_EQ(e->NewRate, 48000u);

    // A pair of the card open by another user at 48000 keeps the card there.
    CHANNEL_PAIR* foreign = pairs[1];
    PAIR_FORMAT format{kFormatTagPcm, 2, 24, 4, 48000, FALSE};
    ULONG rate = 0;
    LONG result = 0;
    ASSERT_TRUE(OpenPair(foreign, &format, &rate, &result)) << result;
    EXPECT_EQ(AsioSetRate(e, 96000), 0u);
    EXPECT_EQ(card->RateInForce, 48000u);
    EXPECT_EQ(e->Rate, 48000u);
    EXPECT_EQ(AsioSetRate(e, 48000), 1u);
    ClosePair(foreign);
    EXPECT_EQ(AsioSetRate(e, 96000), 1u);
    EXPECT_EQ(card->RateInForce, 96000u);

    // Latencies: the client's buffer in each direction.
    ULONG in = 0, out = 0;
    AsioLatencies(e, 256, &in, &out);
    EXPECT_EQ(in, 256u);
    EXPECT_EQ(out, 256u);
}

TEST(AsioClocks, ARateEventReachesOnlyTheEnginesWhoseMasterItIs) {
    Cards c(2);
    ASSERT_NE(c.ctx[1], nullptr);
    ASIO_ENGINE* e0 = c.Engine();
    ASIO_ENGINE* e1 = c.Engine();
    ASSERT_EQ(Select(e0, {FindPair(c.ctx[0], PAIR_OUTPUT, 0)}), 1);
    ASSERT_EQ(Select(e1, {FindPair(c.ctx[1], PAIR_OUTPUT, 0)}), 1);
    e0->RateChanged = e1->RateChanged = 0;
    AsioClockEvent(c.ctx[1]->ClockSources[CLOCK_INTERNAL], 0, 88200);
    EXPECT_EQ(e0->RateChanged, 0u);
    EXPECT_EQ(e1->RateChanged, 1u);
    EXPECT_EQ(e1->NewRate, 88200u);
    // A selected setup's source is the master.
    ASSERT_EQ(AsioSelectClockSetup(e0, SetupNamed(e0, "Card 2 Word/Super-Clock")), 1u);
    e0->RateChanged = 0;
    AsioClockEvent(c.ctx[1]->ClockSources[CLOCK_WORD], 0, 96000);
    EXPECT_EQ(e0->RateChanged, 1u);
    EXPECT_EQ(e0->NewRate, 96000u);
}

// ---------------------------------------------------------------- channel states

TEST(AsioClocks, ChannelStatesFollowTheLockStateOfThePairsClock) {
    Cards c;
    CARD_CONTEXT* card = c.ctx[0];
    ASSERT_NE(card, nullptr);
    ASIO_ENGINE* e = c.Engine();
    ASSERT_NE(e, nullptr);
    CLOCK_SOURCE* clock = card->ClockNode->Current;
    ASSERT_EQ(clock, card->ClockSources[CLOCK_INTERNAL]);
    auto states = std::make_unique<ASIO_CHANNEL_STATES>();
    std::memset(states.get(), 0x55, sizeof *states);
    ULONG inputs = 0, outputs = 0;
    AsioCountPairs(&inputs, &outputs);
    struct Case {
        ULONG lock, state, changed;
    };
    // Without pairs every device's channels count; the others read 0.
    const Case cases[] = {{2, 2, 2}, {2, 2, 1}, {1, 1, 2}, {0, 0, 2}, {7, 0, 1}, {2, 2, 2}};
    for (const Case& k : cases) {
        clock->LockState = k.lock;
        ASSERT_EQ(AsioFillChannelStates(e, states.get()), 0u);
        EXPECT_EQ(states->Changed, k.changed) << k.lock;
        for (ULONG ch = 0; ch < 2 * inputs; ++ch) EXPECT_EQ(states->Input[ch], k.state) << ch;
        for (ULONG ch = 0; ch < 2 * outputs; ++ch) EXPECT_EQ(states->Output[ch], k.state) << ch;
        EXPECT_EQ(states->Input[2 * inputs], 0u);
        EXPECT_EQ(states->Output[kAsioMaxChannels - 1], 0u);
    }
    // With pairs only theirs.
    CHANNEL_PAIR* in1 = FindPair(card, PAIR_INPUT, 1);
    ASSERT_EQ(Select(e, {in1}), 1);
    ASSERT_EQ(AsioFillChannelStates(e, states.get()), 0u);
    EXPECT_EQ(states->Changed, 2u);
    EXPECT_EQ(states->Input[0], 0u);
    EXPECT_EQ(states->Input[2], 2u);
    EXPECT_EQ(states->Input[3], 2u);
    EXPECT_EQ(states->Output[0], 0u);
    clock->LockState = 0;
}

// The status buffer of a client's engine follows a word clock that is cut
// and comes back, refilled from the card's own periodic work.
TEST(AsioClocks, AWordClockCutAndRestoredRefillsTheStatusBuffer) {
    Cards c;
    CARD_CONTEXT* card = c.ctx[0];
    ASSERT_NE(card, nullptr);
    auto model = c.m.card(0);
    model->attach_clock(simcard::ClockInput::word, {48000, 0});
    Cards::Configure(card, [](TCardConfig& b) {
        b.ClockMode = _cm192max;
        b.WcMode = _wcmWCx1;
        b.ClkNodeCfg[0].ClockSwitchMode = _csmNoAuto;
        b.ClkNodeCfg[0].idPrefCsrc = CLOCK_WORD;
    });
    CLOCK_SOURCE* wc = card->ClockSources[CLOCK_WORD];
    for (int i = 0; i < 13 && wc->LockState != 2; ++i) Cards::ReadSource(card, CLOCK_WORD);
    ASSERT_EQ(wc->LockState, 2u);
    ASSERT_EQ(card->ClockNode->Current, wc);

    ASIO_ENGINE* e = c.Engine();
    ASSERT_NE(e, nullptr);
    CHANNEL_PAIR* out0 = FindPair(card, PAIR_OUTPUT, 0);
    ASSERT_EQ(Select(e, {out0}), 1);
    auto app = kernel::create_process(u"asiohost.exe");
    auto* status = static_cast<ASIO_CHANNEL_STATES*>(app->allocate_user(sizeof(ASIO_CHANNEL_STATES)));
    std::memset(status, 0, sizeof *status);
    ULONG set = 0;
    kernel::run_in_process(*app, [&] {
        set = AsioSetStatusBuffer(e, reinterpret_cast<ULONG64>(status));
        return STATUS_SUCCESS;
    });
    ASSERT_EQ(set, 1u);
    EXPECT_EQ(status->Output[0], 2u) << "filled when set";
    EXPECT_EQ(status->Output[1], 2u);

    // Within one pass of the periodic work, with no request.
    auto await = [&](ULONG value) {
        for (int i = 0; i < 2000 && reinterpret_cast<volatile uint32_t&>(status->Output[0]) != value; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return status->Output[0];
    };
    model->cut_clock(simcard::ClockInput::word);
    for (int i = 0; i < 13 && wc->LockState != 1; ++i) Cards::ReadSource(card, CLOCK_WORD);
    ASSERT_EQ(wc->LockState, 1u);
    // The lost clock shows, though the card then falls back to its
    // internal clock.
    EXPECT_EQ(await(1), 1u);
    EXPECT_EQ(status->Changed, 2u);
    EXPECT_EQ(status->Output[1], 1u);
    EXPECT_EQ(card->ClockNode->Current, card->ClockSources[CLOCK_INTERNAL]);

    model->attach_clock(simcard::ClockInput::word, {48000, 0});
    for (int i = 0; i < 13 && wc->LockState != 2; ++i) Cards::ReadSource(card, CLOCK_WORD);
    ASSERT_EQ(wc->LockState, 2u);
    EXPECT_EQ(card->ClockNode->Current, wc);
    EXPECT_EQ(await(2), 2u);
    EXPECT_EQ(status->Changed, 2u);
    EXPECT_EQ(status->Output[1], 2u);
    EXPECT_EQ(status->Output[2], 0u) << "a channel outside the engine";

    // An event at DISPATCH_LEVEL (where the status mutex cannot be
    // waited for): the card's worker refills.
    wc->LockState = 1;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    AsioClockEvent(wc, 1, 1);
    KeLowerIrql(old);
    EXPECT_EQ(await(1), 1u);
    wc->LockState = 2;
    // The TDM bus's lock changes refill nothing.
    AsioClockEvent(card->ClockSources[CLOCK_TDM_BUS], 1, 1);
    EXPECT_EQ(status->Output[0], 1u);
    AsioClockEvent(wc, 1, 2);
    EXPECT_EQ(status->Output[0], 2u);

    // Released: no later refill reaches the client's memory.
    kernel::run_in_process(*app, [&] {
        AsioSetStatusBuffer(e, 0);
        return STATUS_SUCCESS;
    });
    model->cut_clock(simcard::ClockInput::word);
    for (int i = 0; i < 13 && wc->LockState != 1; ++i) Cards::ReadSource(card, CLOCK_WORD);
    kernel::io::wait_idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(status->Output[0], 2u);
}

// ---------------------------------------------------------------- the last engine

TEST(AsioClocks, TheLastEngineRestoresTheCardsLiveSettings) {
    Cards c(2);
    ASSERT_NE(c.ctx[1], nullptr);
    CARD_CONTEXT* b = c.ctx[1];
    ASIO_ENGINE* first = c.Engine();
    ASIO_ENGINE* second = c.Engine();
    ASSERT_EQ(Select(first, {FindPair(c.ctx[0], PAIR_OUTPUT, 0), FindPair(b, PAIR_OUTPUT, 0)}), 1);
    ASSERT_EQ(AsioSelectClockSetup(first, SetupNamed(first, "Card 2 Word/Super-Clock")), 1u);
    ASSERT_TRUE(b->SyncBusMaster);
    // Another block length while the engines live.
    const ULONG blocks = b->DmaBlocks;
    TPciCfg pci = b->Settings->PciCfg;
    pci.DmaNumBlocks = blocks * 2;
    ASSERT_EQ(ChangeBlockCount(b, &pci), 1);
    ASSERT_NE(b->DmaBlocks, blocks);

    c.Destroy(first);
    EXPECT_TRUE(b->SyncBusMaster) << "another engine lives";
    EXPECT_EQ(AsioSetupClaims(1), 1);
    EXPECT_NE(b->DmaBlocks, blocks);
    c.Destroy(second);
    EXPECT_EQ(AsioLiveEngines(), 0u);
    EXPECT_FALSE(b->SyncBusMaster);
    EXPECT_EQ(b->ClockNode->idPrefCsrc, b->Settings->ClkNodeCfg[0].idPrefCsrc);
    EXPECT_EQ(AsioSetupClaims(0) + AsioSetupClaims(1), 0);
    EXPECT_EQ(b->DmaBlocks, blocks);
}

// ---------------------------------------------------------------- through the device

// A client process on the ASIO device (an overlapped handle, as the
// library opens it).
struct Client {
    struct Done : kernel::io::UserCompletion {
        void completed(NTSTATUS, ULONG_PTR, bool, ULONG) override {}
    };
    std::shared_ptr<kernel::LocalProcess> app = kernel::create_process(u"asiohost.exe");
    std::unique_ptr<kernel::io::UserFile> file;
    uint64_t handle = 0;

    Client() {
        EXPECT_EQ(kernel::run_in_process(*app,
                                         [&] {
                                             return kernel::io::user_create_file(u"\\??\\tavrinzx8Asio000",
                                                                                 GENERIC_READ | GENERIC_WRITE, 0, 0,
                                                                                 &file);
                                         }),
                  STATUS_SUCCESS);
        EXPECT_EQ(Call(IOCTL_ASIO_OPEN, {}, &handle, 8), 0u);
        std::vector<UCHAR> init(kAsioInitRequestHead + 4);
        ASIO_INIT_REQUEST r{};
        r.Client = handle;
        r.Callback = 0x1000;
        r.Priority = 31;
        r.BufferSize = ASIO_BUFSIZE_AUTO;
        std::memcpy(init.data(), &r, kAsioInitRequestHead);
        EXPECT_EQ(Call(IOCTL_ASIO_INIT, init, nullptr, 0), 0u);
    }
    ~Client() {
        Call(IOCTL_ASIO_EXIT, With(), nullptr, 0);
        Call(IOCTL_ASIO_CLOSE, With(), nullptr, 0);
        file.reset();
    }
    // The client handle, then the words.
    std::vector<UCHAR> With(std::vector<uint64_t> words = {}, bool wide = false) const {
        std::vector<UCHAR> in(8);
        std::memcpy(in.data(), &handle, 8);
        for (uint64_t w : words) {
            const size_t at = in.size();
            in.resize(at + (wide ? 8 : 4));
            std::memcpy(in.data() + at, &w, wide ? 8 : 4);
        }
        return in;
    }
    // The user-mode error of one function; out is copied both ways.
    ULONG Call(ULONG fn, const std::vector<UCHAR>& in, void* out, ULONG outLength, ULONG_PTR* info = nullptr) {
        auto* inBuf = in.empty() ? nullptr : static_cast<UCHAR*>(app->allocate_user(in.size()));
        auto* outBuf = out ? static_cast<UCHAR*>(app->allocate_user(outLength + 1)) : nullptr;
        if (!in.empty()) std::memcpy(inBuf, in.data(), in.size());
        if (out) std::memcpy(outBuf, out, outLength);
        kernel::io::UserIo io;
        io.code = AsioFunctionCode(fn, inBuf != nullptr, out != nullptr);
        io.in = inBuf;
        io.in_length = static_cast<ULONG>(in.size());
        io.out = outBuf;
        io.out_length = outLength;
        io.completion = std::make_shared<Done>();
        ULONG_PTR got = 0;
        const NTSTATUS s = kernel::run_in_process(*app, [&] { return kernel::io::user_io(*file, io, &got); });
        if (out) std::memcpy(out, outBuf, outLength);
        if (inBuf) app->free_user(inBuf);
        if (outBuf) app->free_user(outBuf);
        if (info) *info = got;
        return RtlNtStatusToDosError(s);
    }
    std::vector<ASIO_CLOCK_SOURCE> Sources() {
        std::vector<ASIO_CLOCK_SOURCE> list(kMaxClockSetups);
        ULONG_PTR info = 0;
        EXPECT_EQ(Call(IOCTL_ASIO_GET_CLOCK_SOURCES, With({0}), list.data(),
                       static_cast<ULONG>(list.size() * sizeof(ASIO_CLOCK_SOURCE)), &info),
                  0u);
        list.resize(info / sizeof(ASIO_CLOCK_SOURCE));
        return list;
    }
};

TEST(AsioClocks, TheClockFunctionsThroughTheDevice) {
    Cards c;
    ASSERT_NE(c.ctx[0], nullptr);
    Client client;
    // The client's copy of the list, the present setup current.
    std::vector<ASIO_CLOCK_SOURCE> list = client.Sources();
    ASSERT_EQ(list.size(), kOneCard.size());
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].Index, static_cast<int32_t>(i));
        EXPECT_EQ(list[i].AssociatedChannel, -1);
        EXPECT_EQ(list[i].IsCurrentSource, i == 0 ? 1 : 0) << i;
        EXPECT_EQ(list[i].Name, kOneCard[i]);
    }
    // A setup selected: it is current, the answer carries the client's rate
    // and the engine's.
    ULONG rates[2] = {kBadWord, kBadWord};
    ASSERT_EQ(client.Call(IOCTL_ASIO_SET_CLOCK_SOURCE, client.With({1}), rates, 8), 0u);
    EXPECT_EQ(rates[0], 0u);
    EXPECT_EQ(rates[1], 44100u);
    list = client.Sources();
    ASSERT_GT(list.size(), 2u);
    EXPECT_EQ(list[0].IsCurrentSource, 0);
    EXPECT_EQ(list[1].IsCurrentSource, 1);
    // The engine has no card: the setup's card is outside it, drives the
    // sync bus and is claimed until entry 0 comes back.
    EXPECT_TRUE(c.ctx[0]->SyncBusMaster);
    EXPECT_EQ(AsioSetupClaims(0), 1);

    // Rates before devices are selected: remembered.
    ULONG yes = kBadWord, rate = kBadWord;
    ASSERT_EQ(client.Call(IOCTL_ASIO_CAN_SAMPLE_RATE, client.With({96000}), &yes, 4), 0u);
    EXPECT_EQ(yes, 1u);
    ASSERT_EQ(client.Call(IOCTL_ASIO_GET_SAMPLE_RATE, client.With(), &rate, 4), 0u);
    EXPECT_EQ(rate, 44100u);
    ASSERT_EQ(client.Call(IOCTL_ASIO_SET_SAMPLE_RATE, client.With({96000}), nullptr, 0), 0u);
    ASSERT_EQ(client.Call(IOCTL_ASIO_GET_SAMPLE_RATE, client.With(), &rate, 4), 0u);
    EXPECT_EQ(rate, 96000u);
    EXPECT_EQ(c.ctx[0]->RateInForce, 44100u);
    ASSERT_EQ(client.Call(IOCTL_ASIO_SET_CLOCK_SOURCE, client.With({0}), rates, 8), 0u);
    EXPECT_EQ(rates[0], 96000u);
    EXPECT_FALSE(c.ctx[0]->SyncBusMaster);
    EXPECT_EQ(AsioSetupClaims(0), 0);
    ULONG latencies[2] = {kBadWord, kBadWord};
    ASSERT_EQ(client.Call(IOCTL_ASIO_GET_LATENCIES, client.With(), latencies, 8), 0u);
    EXPECT_EQ(latencies[0], 0u) << "no buffers yet";
    EXPECT_EQ(latencies[1], 0u);

    // Channel states into the caller's block; Changed against its content.
    auto states = std::make_unique<ASIO_CHANNEL_STATES>();
    std::memset(states.get(), 0x55, sizeof *states);
    c.ctx[0]->ClockSources[CLOCK_INTERNAL]->LockState = 2;
    ULONG_PTR info = 0;
    ASSERT_EQ(client.Call(IOCTL_ASIO_GET_CHANNEL_STATES, client.With(), states.get(), sizeof *states, &info), 0u);
    EXPECT_EQ(info, sizeof *states);
    EXPECT_EQ(states->Changed, 2u);
    EXPECT_EQ(states->Input[0], 2u);
    EXPECT_EQ(states->Output[1], 2u);
    EXPECT_EQ(states->Input[kAsioMaxChannels - 1], 0u);
    ASSERT_EQ(client.Call(IOCTL_ASIO_GET_CHANNEL_STATES, client.With(), states.get(), sizeof *states), 0u);
    EXPECT_EQ(states->Changed, 1u);

    // Errors as user mode sees them.
    struct Row {
        const char* what;
        ULONG fn;
        std::vector<UCHAR> in;
        ULONG outLength;
        ULONG error;
    };
    const Row rows[] = {
        {"clock index past the list", IOCTL_ASIO_SET_CLOCK_SOURCE, client.With({kOneCard.size()}), 8, 31},
        {"rate 0", IOCTL_ASIO_SET_SAMPLE_RATE, client.With({0}), 0, 32},
        {"status buffer not the caller's", IOCTL_ASIO_SET_STATUS_BUFFER, client.With({0x10}, true), 0, 487},
        {"states output short", IOCTL_ASIO_GET_CHANNEL_STATES, client.With(), 4096, 31},
        {"status buffer released", IOCTL_ASIO_SET_STATUS_BUFFER, client.With({0}, true), 0, 0},
    };
    std::vector<UCHAR> out(sizeof(ASIO_CHANNEL_STATES));
    for (const Row& r : rows)
        EXPECT_EQ(client.Call(r.fn, r.in, r.outLength ? out.data() : nullptr, r.outLength), r.error) << r.what;
}

}  // namespace
