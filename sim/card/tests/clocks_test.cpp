// The card model's clocks: measurement registers per style and source, the
// selected source's clock and its cut, free-running oscillators, the sync
// bus, and the clock options of machine.ini and --card.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "machine/clock.h"
#include "machine/description.h"
#include "simcard/card.h"
#include "simcard/clocks.h"
#include "simcard/machine_cards.h"
#include "tavrinzx8/card_registers.h"

namespace {

using namespace std::chrono_literals;
using simcard::ClockInput;

// Drives a simulated card through its registers on a clock that moves only when told to, so each
// result depends on the programmed rates and explicit advances alone. Tests attach inputs or
// program the internal rate, pick a source through register 36, then compare the card's sample
// clock or a finished measurement with the expected rate. The last test works from text instead,
// turning machine descriptions and card flags into configurations and connecting cards from them.
class ModelClocks : public ::testing::Test {
protected:
    // The clock outlives a single test, so each one starts from the same virtual time and TearDown
    // puts the default settings back.
    void SetUp() override { machine::clock().reset({machine::ClockMode::virtual_time, machine::kDefaultVirtualStartFileTime, 0}); }
    void TearDown() override { machine::clock().reset({}); }

    static std::shared_ptr<simcard::Card> NewCard(double ppm = 0, uint16_t device = 0x4780) {
        simcard::CardConfig c = simcard::CardConfig::for_model(device);
        c.oscillator_ppm = ppm;
        return std::make_shared<simcard::Card>(c);
    }
    // Registers are numbered in 32-bit words while the card takes byte offsets: register 36 is at
    // offset 144.
    static void Write(simcard::Card& c, uint32_t reg, uint32_t v) { c.mmio_write(0, reg * 4, 4, v); }
    static uint32_t Read(simcard::Card& c, uint32_t reg) { return c.mmio_read(0, reg * 4, 4); }
    // The reading of a measurement started now, 1 ms later (0: not done).
    static uint32_t Measure(simcard::Card& c, unsigned style, uint32_t code) {
        // Writing the select register starts the count, so the zero check must come before time
        // moves. Each call leaves the clock 1 ms later.
        Write(c, zx8reg::kMeasureSelect[style], code);
        EXPECT_EQ(Read(c, zx8reg::kMeasure[style]), 0u);  // counting
        machine::clock().advance(1ms);
        return Read(c, zx8reg::kMeasure[style]);
    }
    // The rate the driver's formulas give for a reading.
    static double Decoded(unsigned style, uint32_t v) {
        const uint32_t raw = v & zx8reg::kMeasureValue;
        // Style 0 counts up with the rate in steps of about 1.95 Hz: 22579 gives 44099.6. Style 1
        // holds a period, so its reading falls as the rate rises: 26666 gives 47999.4, and near
        // 192000 one step is already about 29 Hz, hence the wider tolerance there.
        return style == 0 ? raw * 500.0 / 256.0 : 1'280'000'000.0 / (raw + 1);
    }
};

TEST_F(ModelClocks, MeasurementsAnswerPerStyleWithEncodingsTheDriverInverts) {
    auto card = NewCard();
    Write(*card, zx8reg::kInternalRate, 41231686);  // 48000
    card->attach_clock(ClockInput::word, {44100, 0});
    card->attach_clock(ClockInput::aes3, {96000, 0});
    card->attach_clock(ClockInput::tdm, {192000, 0});
    struct Case {
        unsigned style;
        uint32_t code;
        double rate;  // 0: never done
    };
    // A code is only meaningful together with its style: code 2 reads the tdm input in style 1 but
    // the sync bus in style 0, which stays at zero here because the card has joined no bus.
    const Case cases[] = {
        {1, 1, 48000}, {0, 3, 44100}, {1, 3, 44100},  {0, 10, 96000}, {0, 6, 96000},
        {1, 2, 192000}, {0, 2, 0},    {0, 8, 0},      {0, 1, 0},
    };
    for (const Case& c : cases) {
        const uint32_t v = Measure(*card, c.style, c.code);
        if (c.rate == 0) {
            EXPECT_EQ(v, 0u) << c.style << " " << c.code;
            continue;
        }
        // An assertion, since decoding an unfinished reading would give a meaningless rate.
        ASSERT_NE(v & zx8reg::kMeasureDone, 0u) << c.style << " " << c.code;
        // Within the driver's rounding step.
        EXPECT_NEAR(Decoded(c.style, v), c.rate, c.rate < 100000 ? 12.5 : 50) << c.style << " " << c.code;
    }
    // The slowest style-B reading saturates at 0x3FFFF.
    card->attach_clock(ClockInput::tdm, {2000, 0});
    // 1280000000 / 2000 is 640000, well past the largest value the field holds, 262143; rates
    // below about 4883 Hz all end up there.
    EXPECT_EQ(Measure(*card, 1, 2) & zx8reg::kMeasureValue, zx8reg::kMeasureValue);
    // A cut input never completes.
    card->cut_clock(ClockInput::word);
    EXPECT_EQ(Measure(*card, 0, 3), 0u);
    // The longer wait shows that the measurement is not merely slow.
    machine::clock().advance(10ms);
    EXPECT_EQ(Read(*card, zx8reg::kMeasure[0]), 0u);
}

TEST_F(ModelClocks, TheSelectedSourceClocksTheConvertersAndACutKeepsTheLastRate) {
    auto card = NewCard();
    Write(*card, zx8reg::kInternalRate, 37881612);  // 44100
    Write(*card, 36, 1);
    // One step of the rate word is about 0.0012 Hz, so rounding to a whole word stays within this
    // tolerance.
    EXPECT_NEAR(card->sample_clock().rate_hz, 44100, 0.001);
    // The word clock in its x2 mode (selector 9).
    card->attach_clock(ClockInput::word, {48000, 10});
    Write(*card, 36, 9);
    // The doubling keeps the input's own deviation: 48000 at +10 ppm becomes 96000.96.
    EXPECT_DOUBLE_EQ(card->sample_clock().rate_hz, 96000 * (1 + 10e-6));
    card->cut_clock(ClockInput::word);
    EXPECT_DOUBLE_EQ(card->sample_clock().rate_hz, 96000 * (1 + 10e-6));
    // AES input 2 on a ZX8 (selector 17) and its signal bit.
    card->attach_clock(ClockInput::aes2, {88200, 0});
    EXPECT_EQ(Read(*card, 5) & 0xF, 0x2u);
    Write(*card, 36, 17);
    EXPECT_DOUBLE_EQ(card->sample_clock().rate_hz, 88200);
    card->cut_clock(ClockInput::aes2);
    // The signal bit drops at once although the converters keep running at the last rate, so the
    // rate alone does not show that an input is present.
    EXPECT_EQ(Read(*card, 5) & 0xF, 0u);
    EXPECT_DOUBLE_EQ(card->sample_clock().rate_hz, 88200);
}

TEST_F(ModelClocks, FreeRunningCardsDriftApartAndTheSyncBusSharesTheMastersGrid) {
    auto a = NewCard(+50), b = NewCard(-50), c = NewCard(+20);
    for (auto* card : {a.get(), b.get(), c.get()}) {
        Write(*card, zx8reg::kInternalRate, 41231686);
        Write(*card, 36, 1);
    }
    const double ra = a->sample_clock().rate_hz, rb = b->sample_clock().rate_hz;
    EXPECT_NEAR(ra - rb, 48000 * 100e-6, 0.01);  // 4.8 frames a second apart
    auto bus = std::make_shared<simcard::SyncBus>();
    a->join_sync_bus(bus);
    b->join_sync_bus(bus);
    c->join_sync_bus(bus);
    // No master yet: a card that selects the bus keeps its last clock.
    Write(*b, 36, 2);
    EXPECT_DOUBLE_EQ(b->sample_clock().rate_hz, rb);
    machine::clock().advance(5ms);
    Write(*a, 49, zx8reg::kSyncMaster);
    // One slave selected the bus before there was a master and this one does so after; both orders
    // must end on the same clock.
    Write(*c, 36, 2);
    const auto ma = a->sample_clock(), mb = b->sample_clock(), mc = c->sample_clock();
    EXPECT_DOUBLE_EQ(mb.rate_hz, ma.rate_hz);
    EXPECT_DOUBLE_EQ(mc.rate_hz, ma.rate_hz);
    // Equal rates could still leave a constant offset between cards; an equal epoch rules that
    // out.
    EXPECT_EQ(mb.epoch_ns, ma.epoch_ns);
    EXPECT_EQ(mc.epoch_ns, ma.epoch_ns);
    // The bus as the slaves measure it (style A, code 2).
    EXPECT_NEAR(Decoded(0, Measure(*b, 0, 2)), ma.rate_hz, 2);
    // The master changes its rate: the bus follows; the master gone, the
    // slaves keep the last clock.
    Write(*a, zx8reg::kInternalRate, 37881612);
    // The deviation is the master's +50 ppm, not the slave's -50, and nothing was written to the
    // slave.
    EXPECT_NEAR(b->sample_clock().rate_hz, 44100 * (1 + 50e-6), 0.001);
    // Drops the only owner of the master, which also takes it off the bus: two members remain
    // below.
    a.reset();
    EXPECT_EQ(Measure(*b, 0, 2), 0u);
    EXPECT_NEAR(b->sample_clock().rate_hz, 44100 * (1 + 50e-6), 0.001);
    EXPECT_EQ(bus->size(), 2u);
}

TEST(ModelClockOptions, MachineKeysAndCardFlagsAttachClocks) {
    const auto d = machine::Description::parse(
        "[card]\nslot = 0\nmodel = 4780\nword = 48000\naes1 = 96000:-12.5\noscillator_ppm = 30\nsync_bus = studio\n"
        "[card]\nslot = 1\nmodel = 4980\nsync_bus = studio\n");
    const auto cards = simcard::described_cards(d);
    ASSERT_EQ(cards.size(), 2u);
    ASSERT_EQ(cards[0].clocks.size(), 2u);
    EXPECT_EQ(cards[0].clocks[0].first, ClockInput::word);
    EXPECT_EQ(cards[0].clocks[0].second.rate_hz, 48000u);
    EXPECT_EQ(cards[0].clocks[1].first, ClockInput::aes1);
    EXPECT_DOUBLE_EQ(cards[0].clocks[1].second.ppm, -12.5);
    EXPECT_DOUBLE_EQ(cards[0].config.oscillator_ppm, 30);
    EXPECT_EQ(cards[0].sync_bus, "studio");
    EXPECT_EQ(cards[1].sync_bus, "studio");
    // Cards on one named bus share it once connected.
    std::map<std::string, std::shared_ptr<simcard::SyncBus>> buses;
    simcard::Card first(cards[0].config), second(cards[1].config);
    // Both calls need the same map, as the bus name is what brings the two cards together.
    simcard::connect_clocks(first, cards[0], buses);
    simcard::connect_clocks(second, cards[1], buses);
    ASSERT_EQ(buses.size(), 1u);
    EXPECT_EQ(buses["studio"]->size(), 2u);
    EXPECT_TRUE(first.clock_attached(ClockInput::word));
    EXPECT_TRUE(first.clock_attached(ClockInput::aes1));
    EXPECT_FALSE(first.clock_attached(ClockInput::tdm));

    const simcard::SlotCard flag = simcard::parse_card_flag("2:4780,tdm=44100:3,oscillator_ppm=-7,sync_bus=b");
    EXPECT_EQ(flag.slot, 2u);
    ASSERT_EQ(flag.clocks.size(), 1u);
    EXPECT_EQ(flag.clocks[0].first, ClockInput::tdm);
    EXPECT_DOUBLE_EQ(flag.clocks[0].second.ppm, 3);
    EXPECT_DOUBLE_EQ(flag.config.oscillator_ppm, -7);
    EXPECT_EQ(flag.sync_bus, "b");

    // Covers missing, zero, oversized, malformed and unknown settings; nan needs its own case
    // because it compares false against both ends of a range.
    for (const char* bad : {"0:4780,word", "0:4780,word=0", "0:4780,word=1000001", "0:4780,word=48000:1001",
                            "0:4780,word=48k", "0:4780,spdif=48000", "0:4780,oscillator_ppm=x", "0:4780,sync_bus=",
                            "0:4780,word=48000:nan"})
        EXPECT_THROW(simcard::parse_card_flag(bad), std::invalid_argument) << bad;
    // The same kinds of mistake in a description surface as a DescriptionError rather than
    // invalid_argument.
    for (const char* bad : {"[card]\nslot = 0\nmodel = 4780\nword = fast\n",
                            "[card]\nslot = 0\nmodel = 4780\naes4 = 48000:-2000\n"})
        EXPECT_THROW(simcard::described_cards(machine::Description::parse(bad)), machine::DescriptionError) << bad;
}

}  // namespace
