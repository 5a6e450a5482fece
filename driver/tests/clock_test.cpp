// The card's clocks: the mode, range and limit rules, and a ZX8 against the
// card model's external clocks through measurement, lock, rate adoption,
// the clock-state request and the fallback to the internal clock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "clock/clock.h"
#include "config/card_settings.h"
#include "driver_machine.h"
#include "tavrinzx8/card_registers.h"
#include "worker/worker.h"

namespace {

constexpr uint16_t kZx8 = 0x4780;

// ---------------------------------------------------------------- the rules

TEST(ClockRules, ModeByRateTable) {
    struct Case {
        TClockMode setting;
        ULONG rate;
        TClockMode mode;  // the automatic mode, _cmNA: unchanged
    };
    const Case cases[] = {
        {_cm96max, 176400, _cm96},    {_cm384max, 176400, _cm192}, {_cm384max, 352800, _cm384},
        {_cm192max, 176400, _cm192},  {_cm192max, 2400, _cm48},    {_cm192max, 74000, _cm48},
        {_cm192max, 74001, _cm96},    {_cm192max, 152000, _cm96},  {_cm96max, 2399, _cmNA},
        {_cm384max, 212000, _cm192},  {_cm384max, 212001, _cm384}, {_cm192, 48000, _cmNA},
        {_cm384, 352800, _cmNA},
    };
    for (const Case& c : cases) EXPECT_EQ(AutoClockMode(c.setting, c.rate), c.mode) << c.setting << " " << c.rate;
    // Mode bits and the mode they report.
    for (TClockMode m : {_cm192, _cm96, _cm48, _cm384}) EXPECT_EQ(ModeFromBits(ModeBitsOf(m)), m);
    EXPECT_EQ(ModeBitsOf(_cm384), 0u);
    EXPECT_EQ(ModeBitsOf(_cm48), 3u);
}

TEST(ClockRules, RangeCodesOfBothWindowVariants) {
    constexpr ULONG kNotAllowed = 99;
    struct Case {
        ULONG bits, rate, windows, code;
    };
    const Case cases[] = {
        // One window: bounds inclusive.
        {1, 48000, 1, 2},     {1, 192000, 1, 0},     {1, 8000, 1, kNotAllowed}, {1, 164000, 1, 1},
        {0, 19200, 1, 4},     {0, 19199, 1, kNotAllowed}, {0, 424000, 1, 0},    {0, 212000, 1, 1},
        {2, 41000, 1, 2},     {2, 41001, 1, 1},      {3, 2400, 1, 4},           {3, 41000, 1, 1},
        {3, 41001, 1, 0},     {3, 2399, 1, kNotAllowed},
        // Two windows: bounds exclusive, mode bits 0 not allowed.
        {1, 2800, 2, 4},      {1, 2799, 2, kNotAllowed}, {1, 14649, 2, 4},      {1, 14650, 2, 3},
        {1, 58625, 2, 1},     {1, 117025, 2, 0},     {2, 1400, 2, 4},           {2, 58624, 2, 1},
        {3, 700, 2, 4},       {3, 29299, 2, 1},      {3, 29300, 2, 0},          {0, 48000, 2, kNotAllowed},
    };
    for (const Case& c : cases) {
        ULONG code = kNotAllowed;
        const BOOLEAN allowed = RateRangeCode(c.bits, c.rate, c.windows, &code);
        EXPECT_EQ(allowed ? code : kNotAllowed, c.code) << c.bits << " " << c.rate << " " << c.windows;
    }
}

TEST(ClockRules, LimitsPerModeAndTheRestrictedRates) {
    struct Case {
        TClockMode setting;
        CLOCK_LIMIT_KIND kind;
        ULONG min, max;  // 0, 0: no limits (kept)
    };
    const Case cases[] = {
        {_cm192, LIMITS_INTERNAL, 9600, 212000},   {_cm192max, LIMITS_EXTERNAL, 9600, 212000},
        {_cm96max, LIMITS_INTERNAL, 4800, 164000}, {_cm96, LIMITS_EXTERNAL, 5000, 164000},
        {_cm48, LIMITS_INTERNAL, 2400, 82000},     {_cm48, LIMITS_EXTERNAL, 5000, 82000},
        {_cm384, LIMITS_INTERNAL, 19200, 424000},  {_cm384max, LIMITS_EXTERNAL, 19200, 424000},
        {_cm192, LIMITS_AES, 22050, 212000},       {_cm96, LIMITS_AES, 22050, 164000},
        {_cm48, LIMITS_AES, 22050, 82000},         {_cm384max, LIMITS_AES, 0, 0},
    };
    for (const Case& c : cases) {
        ULONG min = 0, max = 0;
        const BOOLEAN has = ClockRateLimits(c.setting, c.kind, &min, &max);
        EXPECT_EQ(has, c.max != 0) << c.setting << " " << c.kind;
        if (has) {
            EXPECT_EQ(min, c.min) << c.setting << " " << c.kind;
            EXPECT_EQ(max, c.max) << c.setting << " " << c.kind;
        }
    }
    struct Narrow {
        ULONG rmin, rmax, min, max;
    };
    const Narrow narrow[] = {
        {32000, 96000, 32000, 96000},   // the default minimum, a lower maximum
        {1000, 500000, 9600, 212000},   // outside: unchanged
        {300000, 96000, 9600, 96000},   // a minimum above the maximum is not taken
        {48000, 44100, 48000, 212000},  // a maximum below the new minimum is not taken
    };
    for (const Narrow& n : narrow) {
        ULONG min = 9600, max = 212000;
        NarrowRateLimits(n.rmin, n.rmax, &min, &max);
        EXPECT_EQ(min, n.min) << n.rmin << " " << n.rmax;
        EXPECT_EQ(max, n.max) << n.rmin << " " << n.rmax;
    }
}

TEST(ClockRules, InternalRateWordAndMeasurementRounding) {
    EXPECT_EQ(InternalRateWord(44100), 37881612u);
    EXPECT_EQ(InternalRateWord(48000), 41231686u);
    // 424 kHz x 2^32 overflows 32 bits on the way.
    EXPECT_EQ(InternalRateWord(424000), static_cast<ULONG>((424000ull << 32) / 5000000ull + 1));
    struct Case {
        ULONG measured, rounded;
    };
    const Case cases[] = {
        {48001, 48000},   {44112, 44100},   {44113, 44125},  {100000, 100000}, {100001, 100000},
        {100024, 100000}, {100025, 100050}, {176399, 176400}, {120001, 120000}, {200001, 200000},
        {352799, 353000}, {0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(RoundMeasuredRate(c.measured), c.rounded) << c.measured;
}

// ---------------------------------------------------------------- a card and its clocks

class Notifications : public kernel::io::DeviceEventSink {
public:
    void custom_event(const GUID&, LONG, std::span<const UCHAR> data) override {
        std::lock_guard<std::mutex> g(mutex);
        COREIF_NOTIFY_DATA d{};
        std::memcpy(&d, data.data(), std::min(data.size(), sizeof d));
        seen.push_back(d);
    }
    std::vector<ULONG> values(ULONG code) {
        kernel::io::wait_idle();
        std::lock_guard<std::mutex> g(mutex);
        std::vector<ULONG> out;
        for (const auto& d : seen)
            if (d.Code == code) out.push_back(d.Value);
        return out;
    }
    std::mutex mutex;
    std::vector<COREIF_NOTIFY_DATA> seen;
};

// A started ZX8 without interrupt and timer: the test runs the card's
// periodic job itself.
struct ClockCard {
    DriverMachine m;
    CARD_INSTANCE* instance = nullptr;
    CARD_CONTEXT* ctx = nullptr;
    std::shared_ptr<simcard::Card> card;
    std::unique_ptr<kernel::io::UserFile> handle;
    std::shared_ptr<Notifications> events = std::make_shared<Notifications>();
    kernel::io::WatchToken token;

    explicit ClockCard(std::function<void(simcard::Card&)> prepare = nullptr) {
        HandStart how;
        how.interrupt = false;
        how.prepare = std::move(prepare);
        instance = m.plug_started(0, kZx8, -1, how);
        ctx = instance ? instance->Context : nullptr;
        card = m.card(0);
        handle = m.open_coreif(0);
        if (handle) kernel::io::watch_device(*handle, events, &token);
    }
    ~ClockCard() {
        token.reset();
        handle.reset();
        kernel::io::wait_idle();
        EXPECT_EQ(m.shutdown(), "");
    }
    // The settings block changed and applied as the control panel's would be.
    template <class F>
    void Configure(F change) {
        TCardConfig block;
        GetCardConfig(ctx, &block);
        change(block);
        SetCardConfig(ctx, &block);
    }
    // Periodic jobs until the round robin has read source index once more.
    void ReadSource(ULONG index) {
        WORKER_JOB job{};
        job.Context = ctx;
        for (int guard = 0; guard < 10000; ++guard) {
            const bool finishing = ctx->MeasureRunning && ctx->MeasureSource == index;
            CardPeriodicJob(&job);
            if (finishing && !ctx->MeasureRunning) return;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        ADD_FAILURE() << "source " << index << " never read";
    }
    TClkSrcStates States() {
        std::vector<UCHAR> in(4, 0), out(8 + sizeof(TClkSrcStates));
        const int32_t id = COREIF_REQ_CLOCK_STATES;
        std::memcpy(in.data(), &id, 4);
        ULONG_PTR info = 0;
        EXPECT_EQ(m.ioctl(*handle, IOCTL_COREIF_GET, in.data(), 4, out.data(), static_cast<ULONG>(out.size()), &info),
                  STATUS_SUCCESS);
        COREIF_REPLY head{};
        std::memcpy(&head, out.data(), 8);
        EXPECT_EQ(head.Result, COREIF_RES_OK);
        EXPECT_EQ(head.Length, sizeof(TClkSrcStates));
        TClkSrcStates s{};
        std::memcpy(&s, out.data() + 8, sizeof s);
        return s;
    }
    uint32_t Reg(uint32_t index) const { return card->reg(0, index * 4); }
};

TEST(CardClock, StartsOnTheInternalClockAndReportsItsSources) {
    ClockCard c;
    ASSERT_NE(c.ctx, nullptr);
    EXPECT_EQ(c.Reg(zx8reg::kInternalRate), 37881612u);  // 44100
    EXPECT_EQ(c.Reg(REG_CLOCK_SELECT) & 31, 1u);
    // The settings' mode _cm192 (bits 1) follows the start's bits 3; 44100
    // lies in range code 2 of bits 1 (40800 < rate <= 82000).
    EXPECT_EQ(c.Reg(zx8reg::kControl) & 3, 1u);
    EXPECT_EQ(c.Reg(zx8reg::kRateRange) & 7, 2u);
    EXPECT_EQ(c.ctx->RateInForce, 44100u);  // taken on (and told) during the start
    const TClkSrcStates first = c.States();
    EXPECT_EQ(first.Cm, static_cast<uint32_t>(_cm192));
    EXPECT_EQ(first.Current, 0u);
    EXPECT_EQ(first.NumClockSources, 8u);
    EXPECT_EQ(first.States[0].Rate, 44100u);
    EXPECT_EQ(first.States[0].Requested, 44100u);
    EXPECT_EQ(first.States[3].Locked, 0u);
    for (ULONG i = 4; i < 8; ++i) EXPECT_EQ(first.States[i].Status[4], 1u) << i;  // four AES ports
    EXPECT_EQ(first.States[1].Status[1], 0u);
    // An AES input with a signal shows its bit; +16 is 1 from the second reply on.
    c.card->attach_clock(simcard::ClockInput::aes2, {48000, 0});
    const TClkSrcStates second = c.States();
    EXPECT_EQ(second.States[1].Status[1], 1u);
    EXPECT_EQ(second.States[5].Status[6], 1u);
    EXPECT_EQ(second.States[4].Status[6], 0u);
}

TEST(CardClock, TheFirstRateSetUpLoadsTheDspImageOnceAndOnlyAWholeOne) {
    for (const ULONG bytes : {kDspMemoryBytes, kDspMemoryBytes + 4, kDspMemoryBytes - 4}) {
        SCOPED_TRACE(bytes);
        std::vector<ULONG> image(bytes / 4);
        for (ULONG i = 0; i < image.size(); ++i) image[i] = 0x5A000000 | i;
        // The card key holds the image before the card starts.
        ClockCard c([&](simcard::Card&) {
            std::u16string key = std::u16string(kServiceKey) + u"\\Parameters";
            RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(key.c_str()));
            key += u"\\card0";
            RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(key.c_str()));
            ULONG valid = 1;
            ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, key.c_str(), u"DspRegs", REG_BINARY, image.data(), bytes),
                      STATUS_SUCCESS);
            ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, key.c_str(), u"DspRegsValid", REG_DWORD, &valid,
                                            sizeof valid),
                      STATUS_SUCCESS);
        });
        ASSERT_NE(c.ctx, nullptr);
        const bool whole = bytes == kDspMemoryBytes;
        EXPECT_EQ(c.ctx->DspImageValid != 0, whole);
        EXPECT_EQ(c.Reg(kDspMemoryOffset / 4 + 7), whole ? 0x5A000007u : 0u);
        EXPECT_EQ(c.Reg(kDspMemoryOffset / 4 + kDspMemoryWords - 1), whole ? (0x5A000000u | (kDspMemoryWords - 1)) : 0u);
        // A later rate change loads nothing again.
        const uint64_t before = c.card->write_count();
        ULONG rate = 48000;
        ASSERT_EQ(ClaimClock(c.ctx->ClockNode, FindOutputPair(c.ctx, 0), &rate), 1);
        size_t dspWrites = 0;
        for (const auto& w : c.card->writes_since(before))
            dspWrites += w.offset >= kDspMemoryOffset && w.offset < kDspMemoryOffset + kDspMemoryBytes;
        EXPECT_EQ(dspWrites, 0u);
        ReleaseClock(c.ctx->ClockNode, FindOutputPair(c.ctx, 0));
    }
}

TEST(CardClock, WordClockLocksAfterTenReadingsIsAdoptedAndFallsBackWhenCut) {
    ClockCard c;
    ASSERT_NE(c.ctx, nullptr);
    c.card->attach_clock(simcard::ClockInput::word, {48000, 0});
    const uint64_t writesBefore = c.card->write_count();
    c.Configure([](TCardConfig& b) {
        b.ClockMode = _cm192max;
        b.WcMode = _wcmWCx1;
        b.ClkNodeCfg[0].ClockSwitchMode = _csmNoAuto;
        b.ClkNodeCfg[0].idPrefCsrc = CLOCK_WORD;
    });
    CLOCK_SOURCE* wc = c.ctx->ClockSources[CLOCK_WORD];
    ASSERT_EQ(c.ctx->ClockNode->Current, wc);
    EXPECT_EQ(c.Reg(REG_CLOCK_SELECT) & 31, 8u);  // word clock x1
    // Nine readings: not locked yet.
    for (int i = 0; i < 9; ++i) c.ReadSource(CLOCK_WORD);
    EXPECT_EQ(wc->LockState, 1u);
    EXPECT_EQ(c.States().States[CLOCK_WORD].Locked, 0u);
    // The tenth locks; the rate waits for three more equal readings.
    c.ReadSource(CLOCK_WORD);
    EXPECT_EQ(wc->LockState, 2u);
    EXPECT_EQ(EffectiveRate(wc), 0u);
    c.ReadSource(CLOCK_WORD);
    c.ReadSource(CLOCK_WORD);
    EXPECT_EQ(EffectiveRate(wc), 0u);
    c.ReadSource(CLOCK_WORD);
    EXPECT_EQ(EffectiveRate(wc), 48000u);
    const TClkSrcStates s = c.States();
    EXPECT_EQ(s.Current, static_cast<uint32_t>(CLOCK_WORD));
    EXPECT_EQ(s.States[CLOCK_WORD].Locked, 1u);
    EXPECT_EQ(s.States[CLOCK_WORD].Rate, 48000u);
    EXPECT_EQ(s.States[CLOCK_WORD].Status[3], static_cast<uint32_t>(_wcmWCx1));
    EXPECT_EQ(s.Cm, static_cast<uint32_t>(_cm48));
    EXPECT_EQ(c.Reg(zx8reg::kRateRange) & 7, 0u);  // mode bits 3, above 41000
    // 48000 told once.
    EXPECT_EQ(c.events->values(NTFY_SAMPLE_RATE), (std::vector<ULONG>{48000}));
    // The automatic mode was resolved before the bits were written: the
    // converters never saw the 384 kHz range (bits 0).
    for (const auto& w : c.card->writes_since(writesBefore))
        if (w.window == 0 && w.offset == zx8reg::kControl * 4) {
            EXPECT_NE(w.value & 3, 0u);
        }
    EXPECT_EQ(c.card->sample_clock().rate_hz, 48000.0);

    // A stream on the clock, then the cable pulled: ten readings later the
    // card runs on its internal clock at the rate it had.
    ULONG rate = 0;
    ASSERT_EQ(ClaimClock(c.ctx->ClockNode, FindOutputPair(c.ctx, 0), &rate), 1);
    c.card->cut_clock(simcard::ClockInput::word);
    for (int i = 0; i < 9; ++i) c.ReadSource(CLOCK_WORD);
    EXPECT_EQ(c.ctx->ClockNode->Current, wc);
    EXPECT_EQ(c.card->sample_clock().rate_hz, 48000.0);  // the converters keep the last rate
    c.ReadSource(CLOCK_WORD);
    const TClkSrcStates cut = c.States();
    EXPECT_EQ(cut.Current, 0u);
    EXPECT_EQ(cut.States[CLOCK_WORD].Locked, 0u);
    EXPECT_EQ(cut.States[0].Rate, 48000u);
    EXPECT_EQ(c.Reg(REG_CLOCK_SELECT) & 31, 1u);
    EXPECT_EQ(c.Reg(zx8reg::kInternalRate), 41231686u);
    EXPECT_NEAR(c.card->sample_clock().rate_hz, 48000.0, 0.01);
    EXPECT_EQ(c.events->values(NTFY_SAMPLE_RATE), (std::vector<ULONG>{48000}));
    ReleaseClock(c.ctx->ClockNode, FindOutputPair(c.ctx, 0));
}

TEST(CardClock, OnlyASteadyReadingIsAdopted) {
    ClockCard c;
    ASSERT_NE(c.ctx, nullptr);
    CLOCK_SOURCE* tdm = c.ctx->ClockSources[CLOCK_TDM_BUS];
    for (int i = 0; i < 10; ++i) UpdateMeasuredRate(tdm, 96000);
    ASSERT_EQ(tdm->LockState, 2u);
    // Alternating readings never reach the countdown's end.
    for (int i = 0; i < 20; ++i) UpdateMeasuredRate(tdm, i % 2 ? 96000 : 88200);
    EXPECT_EQ(tdm->MeasuredRate, 0u);
    // A steady one: the third equal reading after the change is taken.
    UpdateMeasuredRate(tdm, 88200);
    UpdateMeasuredRate(tdm, 88200);
    UpdateMeasuredRate(tdm, 88200);
    EXPECT_EQ(tdm->MeasuredRate, 0u);
    UpdateMeasuredRate(tdm, 88210);  // rounds to the same value
    EXPECT_EQ(tdm->MeasuredRate, 88200u);
    // Out of the limits: unlocked after ten readings, the rate gone.
    for (int i = 0; i < 9; ++i) UpdateMeasuredRate(tdm, 400000);
    EXPECT_EQ(tdm->LockState, 2u);
    UpdateMeasuredRate(tdm, 400000);
    EXPECT_EQ(tdm->LockState, 1u);
    EXPECT_EQ(tdm->MeasuredRate, 0u);
    // The node stayed on the internal clock throughout.
    EXPECT_EQ(c.ctx->ClockNode->Current->Index, static_cast<ULONG>(CLOCK_INTERNAL));
}

TEST(CardClock, ClaimsConflictsAndTheRestrictedInternalRange) {
    ClockCard c;
    ASSERT_NE(c.ctx, nullptr);
    c.Configure([](TCardConfig& b) {
        b.KeepLastRate = 0;
        b.RestrictedRateMax = 96000;
    });
    CLOCK_SOURCE* internal = c.ctx->ClockSources[CLOCK_INTERNAL];
    EXPECT_EQ(internal->RateMin, 32000u);
    EXPECT_EQ(internal->RateMax, 96000u);
    CLOCK_NODE* node = c.ctx->ClockNode;
    CHANNEL_PAIR* a = FindOutputPair(c.ctx, 0);
    CHANNEL_PAIR* b = FindOutputPair(c.ctx, 1);
    ULONG rate = 48000;
    ASSERT_EQ(ClaimClock(node, a, &rate), 1);
    EXPECT_EQ(c.Reg(zx8reg::kInternalRate), 41231686u);
    ULONG other = 44100;
    EXPECT_EQ(ClaimClock(node, b, &other), -51);
    EXPECT_EQ(other, 48000u);
    other = 48000;
    EXPECT_EQ(ClaimClock(node, b, &other), 1);
    EXPECT_EQ(node->Users, 2u);
    ReleaseClock(node, b);
    EXPECT_EQ(EffectiveRate(internal), 48000u);
    // The last user gone: back to the default rate.
    ReleaseClock(node, a);
    EXPECT_EQ(EffectiveRate(internal), 44100u);
    EXPECT_EQ(node->Users, 0u);
    EXPECT_TRUE(node->Free);
    EXPECT_EQ(c.events->values(NTFY_SAMPLE_RATE), (std::vector<ULONG>{48000, 44100}));
}

}  // namespace
