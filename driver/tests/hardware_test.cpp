// The card's serial side driven end to end against the card model: SPI
// transfers and their word log, the chip bus, the converter requests, the
// hardware start's chip writes per card family, converter speed and AES
// channel status, and the configuration fields.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "clock/clock.h"
#include "driver_machine.h"
#include "hardware/hardware.h"
#include "machine/clock.h"
#include "pci/pci_config.h"
#include "spi/spi.h"
#include "kservice/registry.h"
#include "tavrinzx8/card_registers.h"
#include "base/build_paths.h"

namespace {

using simcard::ChipWrite;

// A started card without interrupt and timer: no periodic job touches the
// serial side behind the test's back.
struct SerialCard {
    std::unique_ptr<DriverMachine> own;
    CARD_INSTANCE* instance;
    CARD_CONTEXT* ctx;
    std::shared_ptr<simcard::Card> card;
    explicit SerialCard(uint16_t device) : own(std::make_unique<DriverMachine>()) { start(*own, 0, device); }
    // A second card on the same machine.
    SerialCard(DriverMachine& m, unsigned slot, uint16_t device) { start(m, slot, device); }
    void start(DriverMachine& m, unsigned slot, uint16_t device) {
        HandStart how;
        how.interrupt = false;
        instance = m.plug_started(slot, device, -1, how);
        ctx = instance ? instance->Context : nullptr;
        card = m.card(slot);
        if (card) card->clear_serial_logs();
    }
    DriverMachine& machine() { return *own; }
};

// A DWORD value of card 0's settings key, read by its start.
void SetCard0(const char16_t* name, ULONG value) {
    static constexpr char16_t kCard0Key[] =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavrinzx8\\parameters\\card0";
    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kCard0Key)), STATUS_SUCCESS);
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kCard0Key, name, REG_DWORD, &value, sizeof value),
              STATUS_SUCCESS);
}

std::vector<ChipWrite> ReadGolden(const char* name) {
    std::ifstream in(std::filesystem::path(base::build_path("TAVRINZX8_TEST_DATA")) / name);
    EXPECT_TRUE(in) << name;
    std::vector<ChipWrite> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::istringstream s(line);
        ChipWrite w;
        s >> w.chip >> w.page >> w.reg >> w.value;
        out.push_back(w);
    }
    return out;
}

std::string Text(const std::vector<ChipWrite>& log) {
    std::string t;
    for (const auto& w : log)
        t += w.chip + " " + std::to_string(w.page) + " " + std::to_string(w.reg) + " " + std::to_string(w.value) + "\n";
    return t;
}

unsigned Reverse(unsigned b) {
    unsigned r = 0;
    for (int i = 0; i < 8; ++i) r |= ((b >> i) & 1) << (7 - i);
    return r;
}

// ---------------------------------------------------------------- SPI master

TEST(Spi, TransfersOfEveryLengthReachTheMasterFirstBitsLeading) {
    SerialCard s(0x4980);
    ASSERT_NE(s.ctx, nullptr);
    struct Case {
        ULONG bits;
        std::vector<ULONG> in;        // as the caller hands them
        std::vector<uint32_t> words;  // as the master takes them
    };
    const Case cases[] = {
        {8, {0xAB}, {0xAB000000}},
        {16, {0xA24D}, {0xA24D0000}},
        {24, {0x7F0102}, {0x7F010200}},
        {32, {0x01020304}, {0x01020304}},
        {40, {0x11223344, 0x55}, {0x11223344, 0x55000000}},
        {64, {1, 2}, {1, 2}},
    };
    SPI_CLAIM* claim = nullptr;
    ASSERT_EQ(SpiOpen(s.ctx, 7, &claim), SPI_OK);
    for (const Case& c : cases) {
        SPI_REQUEST r{0, c.bits, nullptr, c.in.data()};
        EXPECT_EQ(SpiTransfer(claim, &r), SPI_OK) << c.bits;
    }
    EXPECT_EQ(SpiClose(claim), SPI_OK);
    const auto log = s.card->spi_log();
    ASSERT_EQ(log.size(), std::size(cases));
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].chip_select, 7u);
        EXPECT_EQ(log[i].write_bits, cases[i].bits);
        EXPECT_EQ(log[i].written, cases[i].words) << cases[i].bits;
        EXPECT_TRUE(log[i].complete);
    }
}

TEST(Spi, AFlashPageProgramSendsItsWholeTwoThousandAndEightyBits) {
    SerialCard s(0x4980);
    ASSERT_NE(s.ctx, nullptr);
    const ULONG page = 0x123;
    std::vector<ULONG> words{0x02u << 24 | page * 256};
    for (ULONG i = 0; i < 64; ++i) words.push_back(0x01010101u * (i & 0xFF));
    SPI_CLAIM* claim = nullptr;
    ASSERT_EQ(SpiOpen(s.ctx, zx8reg::kSpiFlash, &claim), SPI_OK);
    SPI_REQUEST r{0, 2080, nullptr, words.data()};
    EXPECT_EQ(SpiTransfer(claim, &r), SPI_OK);
    EXPECT_EQ(SpiClose(claim), SPI_OK);
    const auto log = s.card->spi_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].write_bits, 2080u);
    EXPECT_EQ(log[0].written, std::vector<uint32_t>(words.begin(), words.end()));
}

TEST(Spi, AConverterChipReadReturnsItsRegisterInTheLowBits) {
    SerialCard s(0x4780);  // AES ports: SRC4392s
    ASSERT_NE(s.ctx, nullptr);
    ASSERT_TRUE(s.card->set_chip_register("SRC4392#1", 0, 19, 0xA5));
    ASSERT_TRUE(s.card->set_chip_register("SRC4392#1", 0, 20, 0x3C));
    SPI_CLAIM* claim = nullptr;
    ASSERT_EQ(SpiOpen(s.ctx, zx8reg::kSpiSrc4392First + 1, &claim), SPI_OK);
    // 16 bits out, 8 in; then 40 in: a full word and a final byte.
    ULONG out = (19 | 0x80) << 8, in[2] = {~0u, ~0u};
    SPI_REQUEST r{8, 16, in, &out};
    EXPECT_EQ(SpiTransfer(claim, &r), SPI_OK);
    EXPECT_EQ(in[0], 0xA5u);
    SPI_REQUEST longer{40, 16, in, &out};
    EXPECT_EQ(SpiTransfer(claim, &longer), SPI_OK);
    EXPECT_EQ(in[0] >> 16, 0xA53Cu);
    EXPECT_EQ(in[1] & ~0xFFu, 0u);
    EXPECT_EQ(SpiClose(claim), SPI_OK);
}

TEST(Spi, InvalidRequestsAndSecondClaimsAreRefusedWithoutTouchingTheMaster) {
    SerialCard s(0x4980);
    ASSERT_NE(s.ctx, nullptr);
    EXPECT_EQ(SpiOpen(s.ctx, 1, nullptr), SPI_INVALID);
    SPI_CLAIM* claim = nullptr;
    ASSERT_EQ(SpiOpen(s.ctx, 1, &claim), SPI_OK);
    SPI_CLAIM* second = nullptr;
    EXPECT_EQ(SpiOpen(s.ctx, 2, &second), SPI_CARD_CLAIMED);
    EXPECT_EQ(second, nullptr);
    const uint64_t writes = s.card->write_count();
    ULONG word = 0;
    const SPI_REQUEST bad[] = {
        {8, 8, nullptr, &word},   // read bits without a buffer
        {0, 0, nullptr, &word},   // no write bits
        {0, 8, nullptr, nullptr}, // no write data
    };
    for (const auto& r : bad) EXPECT_EQ(SpiTransfer(claim, &r), SPI_INVALID);
    EXPECT_EQ(SpiTransfer(claim, nullptr), SPI_INVALID);
    SPI_CLAIM bogus{};
    EXPECT_EQ(SpiTransfer(&bogus, &bad[0]), SPI_INVALID);
    EXPECT_EQ(SpiClose(&bogus), SPI_INVALID);
    EXPECT_EQ(s.card->write_count(), writes);
    EXPECT_EQ(SpiClose(claim), SPI_OK);
    EXPECT_EQ(SpiClose(claim), SPI_INVALID);  // gone
    // The card may be claimed again.
    ASSERT_EQ(SpiOpen(s.ctx, 2, &second), SPI_OK);
    EXPECT_EQ(SpiClose(second), SPI_OK);
}

TEST(Spi, AMasterThatNeverGoesIdleFailsAfterAboutTwoTenthsOfASecondAndTheClaimStillWorks) {
    SerialCard s(0x4980);
    ASSERT_NE(s.ctx, nullptr);
    SPI_CLAIM* claim = nullptr;
    ASSERT_EQ(SpiOpen(s.ctx, 1, &claim), SPI_OK);
    s.card->hold_spi_busy(true);
    ULONG word = 0x9F;
    SPI_REQUEST r{0, 8, nullptr, &word};
    const int64_t t0 = machine::clock().uptime_ns();
    EXPECT_EQ(SpiTransfer(claim, &r), SPI_TIMEOUT);
    const int64_t waited = machine::clock().uptime_ns() - t0;
    EXPECT_GE(waited, 190'000'000);
    EXPECT_LT(waited, 2'000'000'000);
    EXPECT_EQ(claim->State, static_cast<LONG>(SPI_STATE_IDLE));
    s.card->hold_spi_busy(false);
    EXPECT_EQ(SpiTransfer(claim, &r), SPI_OK);
    EXPECT_EQ(SpiClose(claim), SPI_OK);
    ASSERT_FALSE(s.card->spi_log().empty());
    EXPECT_EQ(s.card->spi_log().back().written, std::vector<uint32_t>{0x9F000000});
}

// ---------------------------------------------------------------- chip bus and requests

TEST(Codec, RequestsReachTheRightChipByTypeAndDefaultSelect) {
    SerialCard s(0x4982);  // DIDI: ES9840 x2, ES9026
    ASSERT_NE(s.ctx, nullptr);
    ULONG v = 0;
    // ES9026 register 7 with CS 0 is read at 0x92: the start's value.
    ASSERT_EQ(CodecRead(s.ctx, ct_ES9026, 0, 7, &v), 1);
    EXPECT_EQ(v, 64u & 0xE6);
    EXPECT_EQ(CodecWrite(s.ctx, ct_ES9026, 0, 7, 0x42), 1);
    EXPECT_EQ(s.ctx->Blocks[BLOCK_ANALOGUE]->Es9026R07, 0x42u);
    // ES9840 CS 0: both chips (mask 3); CS 2: the second; registers 192..194 at address | 8.
    s.card->clear_serial_logs();
    EXPECT_EQ(CodecWrite(s.ctx, ct_ES9840, 0, 40, 1), 1);
    EXPECT_EQ(CodecWrite(s.ctx, ct_ES9840, 2, 193, 2), 1);
    EXPECT_EQ(CodecWrite(s.ctx, ct_ES9840, 0, 230, 3), 1);  // multi-chip writes skip 224..253
    EXPECT_EQ(Text(s.card->chip_log()), "ES9840#0 0 40 1\nES9840#1 0 40 1\nES9840#1 0 193 2\n");
    EXPECT_EQ(CodecRead(s.ctx, ct_ES9840, 2, 193, &v), 0);  // not readable
    ASSERT_EQ(CodecRead(s.ctx, ct_ES9840, 0x46, 40, &v), 1);
    EXPECT_EQ(v, 1u);
    // A type the card does not have, an address nobody answers.
    EXPECT_EQ(CodecWrite(s.ctx, ct_AK4620, 0, 1, 1), 0);
    EXPECT_EQ(CodecRead(s.ctx, ct_ES9822, 0, 1, &v), 0);
    EXPECT_EQ(CodecWrite(s.ctx, ct_MADI, 0, 1, 1), 0);
    EXPECT_EQ(CodecWrite(s.ctx, ct_ES9026, 0x30, 1, 1), 0);
    EXPECT_EQ(CodecRead(s.ctx, ct_ES9026, 0x30, 1, &v), 0);
}

TEST(Codec, ABusThatStaysBusyFailsWithinMillisecondsAndAHeldSpiClaimFailsTheWrite) {
    SerialCard s(0x4982);
    ASSERT_NE(s.ctx, nullptr);
    s.card->hold_chip_bus_busy(true);
    const int64_t t0 = machine::clock().uptime_ns();
    EXPECT_EQ(CodecWrite(s.ctx, ct_ES9026, 0, 1, 1), 0);
    ULONG v = 0;
    EXPECT_EQ(CodecRead(s.ctx, ct_ES9026, 0, 1, &v), 0);
    EXPECT_LT(machine::clock().uptime_ns() - t0, 500'000'000);
    s.card->hold_chip_bus_busy(false);
    EXPECT_EQ(CodecWrite(s.ctx, ct_ES9026, 0, 1, 1), 1);

    SerialCard z(s.machine(), 1, 0x4780);
    ASSERT_NE(z.ctx, nullptr);
    SPI_CLAIM* claim = nullptr;
    ASSERT_EQ(SpiOpen(z.ctx, 1, &claim), SPI_OK);  // the firmware job, say
    EXPECT_EQ(CodecWrite(z.ctx, ct_SRC4392, 0, 3, 1), 0);
    EXPECT_EQ(SpiClose(claim), SPI_OK);
    EXPECT_EQ(CodecWrite(z.ctx, ct_SRC4392, 0, 3, 1), 1);
    // A page is page x 128 + register.
    EXPECT_EQ(CodecRead(z.ctx, ct_SRC4392, zx8reg::kSpiSrc4392First + 2, 2 * 128 + 12, &v), 1);
    EXPECT_EQ(v, Reverse('Z'));
}

// ---------------------------------------------------------------- the hardware start

struct Family {
    const char* name;
    uint16_t device;
    const char* golden;
};

class HardwareStart : public ::testing::TestWithParam<Family> {};

TEST_P(HardwareStart, WritesTheChipsAsTheGoldenLogHas) {
    DriverMachine m;
    auto card = m.plug(0, GetParam().device);
    // The whole start ran.
    EXPECT_EQ(m.state(0).initMsg, MSG_START_OK);
    EXPECT_EQ(m.state(0).initMinor, static_cast<ULONG>(START_OK));
    // The hardware start's writes, then the converters' speed for the
    // start's 44100 Hz in its mode bits 3, then again for the settings'
    // clock mode (_cm192).
    const auto log = card->chip_log();
    const auto golden = ReadGolden(GetParam().golden);
    ASSERT_GE(log.size(), golden.size());
    EXPECT_EQ(Text({log.begin(), log.begin() + static_cast<std::ptrdiff_t>(golden.size())}), Text(golden));
    // (The card's context went with its failed start: a twin shows them.)
    HandStart how;
    how.interrupt = false;
    CARD_INSTANCE* twin = m.plug_started(1, GetParam().device, -1, how);
    ASSERT_TRUE(twin && twin->Context);
    m.card(1)->clear_serial_logs();
    SetConverterSpeed(twin->Context, _cm48, 44100);
    SetConverterSpeed(twin->Context, _cm192, 44100);
    EXPECT_EQ(Text({log.begin() + static_cast<std::ptrdiff_t>(golden.size()), log.end()}), Text(m.card(1)->chip_log()));
}

INSTANTIATE_TEST_SUITE_P(Families, HardwareStart,
                         ::testing::Values(Family{"ZX8", 0x4780, "zx8_start.chips"},
                                           Family{"DIDI", 0x4982, "didi_start.chips"},
                                           Family{"PexilB", 0x8320, "pexilb_start.chips"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HardwareStart, StatusLightsAndTheMidiBitFollowTheCard) {
    DriverMachine m;
    HandStart how;
    how.midi = TRUE;
    how.interrupt = false;
    CARD_INSTANCE* plain = m.plug_started(0, 0x4780, -1, how);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->Context->NumMidiIn, 2u);
    EXPECT_EQ(m.card(0)->reg(0, zx8reg::kMidiControl * 4) & 0x80000000u, 0x80000000u);
    how.midi = FALSE;
    CARD_INSTANCE* pexil = m.plug_started(1, 0x8320, -1, how);
    ASSERT_NE(pexil, nullptr);
    EXPECT_EQ(pexil->Context->NumMidiIn, 0u);
    struct Case {
        STATUS_LIGHTS lights;
        ULONG plain, pexil;
    };
    for (const Case& c : {Case{LIGHTS_STARTING, 2, 1}, Case{LIGHTS_RUNNING, 1, 2}, Case{LIGHTS_OFF, 0, 0},
                          Case{LIGHTS_BOTH, 3, 3}}) {
        SetStatusLights(plain->Context, c.lights);
        SetStatusLights(pexil->Context, c.lights);
        EXPECT_EQ(m.card(0)->reg(0, zx8reg::kStatusLights * 4) & 3, c.plain);
        EXPECT_EQ(m.card(1)->reg(0, zx8reg::kStatusLights * 4) & 3, c.pexil);
    }
}

// ---------------------------------------------------------------- speed and channel status

// The AES3 bytes a port transmits (the chip holds them bit-reversed).
std::vector<unsigned> Aes3Bytes(simcard::Card& card, unsigned port, unsigned channel) {
    std::vector<unsigned> out;
    for (unsigned n = 0; n < 24; ++n) {
        unsigned v = 0;
        card.chip_register("SRC4392#" + std::to_string(port), 2, 2 * n + channel, &v);
        out.push_back(Reverse(v));
    }
    return out;
}

TEST(ConverterSpeed, RateChangesSetTheSpeedAndTheChannelStatusOfEveryPort) {
    SerialCard s(0x4780);
    ASSERT_NE(s.ctx, nullptr);
    FUNCTION_BLOCK* aes = s.ctx->Blocks[BLOCK_AES];
    aes->AesPorts[3].Const4xkHz = TRUE;
    struct Case {
        ULONG rate;
        ULONG speed;
        unsigned reg7, reg7Const4x;
        unsigned fs, fsConst4x;  // AES3 sampling-frequency code: byte 0 bits 6-7 and byte 4 bits 3-6
    };
    // AES3 byte 0 bits 6-7: 48 kHz 0b10 (code 1 reversed); byte 4 bits 3-6 hold the extended codes.
    for (const Case& c : {Case{96000, 1, 32, 96, 8, 1}, Case{192000, 2, 0, 96, 24, 1}}) {
        s.card->clear_serial_logs();
        SetConverterSpeed(s.ctx, _cm48, c.rate);
        EXPECT_EQ(RegisterShadow(s.ctx, zx8reg::kAk4620Control) & 3, c.speed) << c.rate;
        for (unsigned port = 0; port < 4; ++port) {
            unsigned v = 0;
            ASSERT_TRUE(s.card->chip_register("SRC4392#" + std::to_string(port), 0, 7, &v));
            EXPECT_EQ(v, port == 3 ? c.reg7Const4x : c.reg7) << c.rate << " port " << port;
            for (unsigned ch = 0; ch < 2; ++ch) {
                const auto b = Aes3Bytes(*s.card, port, ch);
                // Professional use, the fixed bytes, the origin "ZX8" and the port's digit.
                EXPECT_EQ(b[0] & 1, 1u);
                EXPECT_EQ(std::string({char(b[6]), char(b[7]), char(b[8]), char(b[9])}),
                          "ZX8" + std::to_string(port));
                const unsigned byte0 = Reverse(b[0]) & 3, byte4 = Reverse(b[4]) & 30;
                if (port == 3) {
                    EXPECT_EQ(byte0, c.fsConst4x) << c.rate;  // 48000: (1, 0)
                    EXPECT_EQ(byte4, 0u);
                } else {
                    EXPECT_EQ(byte0, 0u) << c.rate;
                    EXPECT_EQ(byte4, c.fs) << c.rate;
                }
                EXPECT_EQ(Reverse(b[1]), 0x10u);
                EXPECT_EQ(Reverse(b[2]), 0x34u);
            }
        }
        // Written with the outputs held.
        const auto log = s.card->chip_log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(Text({log.back()}), "SRC4392#3 0 8 0\n");
    }
}

// Cards without DIDI converters: _cm192 runs them at quad speed at every
// rate, the other modes by the rate (single below 54000 Hz, double below
// 108000, quad from there), so that each SRC4392 register 7 rule has rates
// that reach it. Driven as the clock settings and a rate change drive it,
// every clock-mode setting, automatic ones included.
TEST(ConverterSpeed, EveryModeAndRateGetsItsSpeed) {
    SerialCard plain(0x4780);
    ASSERT_NE(plain.ctx, nullptr);
    plain.ctx->Blocks[BLOCK_AES]->AesPorts[0].Const4xkHz = TRUE;
    CLOCK_SOURCE* internal = plain.ctx->ClockSources[CLOCK_INTERNAL];
    struct Case {
        TClockMode setting;
        ULONG rate;
        ULONG speed, reg7, reg7Const4x, adjusted;
    };
    const Case cases[] = {
        {_cm48, 32000, 0, 96, 96, 32000},     {_cm48, 44100, 0, 96, 96, 44100},
        {_cm48, 48000, 0, 96, 96, 48000},     {_cm48, 64000, 1, 32, 32, 64000},
        {_cm96, 44100, 0, 96, 96, 44100},     {_cm96, 53999, 0, 96, 96, 53999},
        {_cm96, 54000, 1, 32, 32, 54000},     {_cm96, 88200, 1, 32, 96, 44100},
        {_cm96, 96000, 1, 32, 96, 48000},     {_cm96, 128000, 2, 0, 96, 32000},
        {_cm192, 44100, 2, 0, 0, 44100},      {_cm192, 48000, 2, 0, 0, 48000},
        {_cm192, 88200, 2, 0, 32, 44100},     {_cm192, 96000, 2, 0, 32, 48000},
        {_cm192, 176400, 2, 0, 96, 44100},    {_cm192, 192000, 2, 0, 96, 48000},
        {_cm384, 48000, 0, 96, 96, 48000},    {_cm384, 96000, 1, 32, 96, 48000},
        {_cm384, 192000, 2, 0, 96, 48000},    {_cm384, 352800, 2, 0, 96, 88200},
        // The automatic settings: their mode by the rate, then its speed.
        {_cm192max, 44100, 0, 96, 96, 44100}, {_cm192max, 96000, 1, 32, 96, 48000},
        {_cm192max, 192000, 2, 0, 96, 48000}, {_cm96max, 48000, 0, 96, 96, 48000},
        {_cm96max, 176400, 2, 0, 96, 44100},  {_cm384max, 88200, 1, 32, 96, 44100},
        {_cm384max, 176400, 2, 0, 96, 44100}, {_cm384max, 384000, 2, 0, 96, 96000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.setting << ", " << c.rate << " Hz");
        TCardConfig block = *plain.ctx->Settings;
        block.ClockMode = c.setting;
        {
            DeviceMutexLock(TRUE);
            SetSourceRate(internal, 22050);  // away from the case's rate
            ApplyClockSettings(plain.ctx, &block);
            SetSourceRate(internal, c.rate);
            DeviceMutexLock(FALSE);
        }
        unsigned r0 = 0, r1 = 0;
        ASSERT_TRUE(plain.card->chip_register("SRC4392#0", 0, 7, &r0));
        ASSERT_TRUE(plain.card->chip_register("SRC4392#1", 0, 7, &r1));
        EXPECT_EQ(plain.card->reg(0, zx8reg::kAk4620Control * 4) & 3, c.speed);
        EXPECT_EQ(r1, c.reg7);
        EXPECT_EQ(r0, c.reg7Const4x);
        EXPECT_EQ(plain.ctx->AesAdjustedRate, c.adjusted);
    }
}

TEST(ConverterSpeed, DidiCardsTakeTheirSpeedFromTheRate) {
    SerialCard didi(0x4782);  // ZX8 DIDI: ES9840s and four AES ports
    ASSERT_NE(didi.ctx, nullptr);
    didi.ctx->Blocks[BLOCK_AES]->AesPorts[0].Const4xkHz = TRUE;
    struct Case {
        TClockMode mode;
        ULONG rate;
        ULONG speed, reg7, reg7Const4x, adjusted;
    };
    const Case didiCases[] = {
        {_cm48, 48000, 48, 0, 0, 48000},   {_cm48, 53999, 48, 0, 0, 53999},     {_cm96, 54000, 96, 0, 32, 27000},
        {_cm96, 96000, 96, 0, 32, 48000},  {_cm192, 107999, 96, 0, 32, 53999},  {_cm192, 192000, 192, 0, 96, 48000},
    };
    for (const Case& c : didiCases) {
        SetConverterSpeed(didi.ctx, c.mode, c.rate);
        unsigned r0 = 0, r1 = 0, es = 0, es9 = 0;
        didi.card->chip_register("SRC4392#0", 0, 7, &r0);
        didi.card->chip_register("SRC4392#1", 0, 7, &r1);
        didi.card->chip_register("ES9840#1", 0, 2, &es);
        didi.card->chip_register("ES9840#0", 0, 9, &es9);
        const ULONG code = c.speed == 48 ? 3 : c.speed == 96 ? 2 : 1;
        EXPECT_EQ((RegisterShadow(didi.ctx, zx8reg::kDidiFlags) >> 4) & 3, code) << c.rate;
        EXPECT_EQ(es, ((0xC000 / c.speed) >> 7) - 1) << c.rate;  // 96000: 3
        EXPECT_EQ(es9, es);
        EXPECT_EQ(r1, c.reg7) << c.rate;
        EXPECT_EQ(r0, c.reg7Const4x) << c.rate;
        EXPECT_EQ(didi.ctx->AesAdjustedRate, c.adjusted) << c.rate;
    }
    unsigned es = 0;
    SetConverterSpeed(didi.ctx, _cm96, 96000);
    didi.card->chip_register("ES9840#0", 0, 2, &es);
    EXPECT_EQ(es, 3u);
}

// A card whose settings keep the start's mode bits (_cm48, or an automatic
// mode at the start's 44100 Hz) gets the converters' speed for 44100 all
// the same, after the converters' start-up: single speed.
TEST(ConverterSpeed, AStartInTheStartsOwnModeSetsTheSpeed) {
    struct Case {
        uint16_t device;
        TClockMode setting;
        ULONG reg7;        // every SRC4392
        ULONG speed;       // AK4620 control bits, or the DIDI AES speed bits
        ULONG es9840Reg9;  // DIDI: (0xC000 / speed >> 7) - 1
    };
    const Case cases[] = {
        {0x4780, _cm48, 96, 0, 0},     {0x4780, _cm96max, 96, 0, 0}, {0x4780, _cm192max, 96, 0, 0},
        {0x4780, _cm192, 0, 2, 0},     {0x4782, _cm48, 0, 3, 7},     {0x4782, _cm384max, 0, 3, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.device << std::dec << " mode " << c.setting);
        DriverMachine m;
        SetCard0(u"ClockMode", c.setting);
        auto card = m.plug(0, c.device);
        ASSERT_EQ(m.state(0).initMsg, MSG_START_OK);
        for (unsigned port = 0; port < 4; ++port) {
            unsigned v = 0xEE;
            ASSERT_TRUE(card->chip_register("SRC4392#" + std::to_string(port), 0, 7, &v));
            EXPECT_EQ(v, c.reg7) << "port " << port;
        }
        if (c.device == 0x4780) {
            EXPECT_EQ(card->reg(0, zx8reg::kAk4620Control * 4) & 3, c.speed);
        } else {
            EXPECT_EQ((card->reg(0, zx8reg::kDidiFlags * 4) >> 4) & 3, c.speed);
            for (const char* chip : {"ES9840#0", "ES9840#1"}) {
                unsigned r2 = 0, r9 = 0;
                ASSERT_TRUE(card->chip_register(chip, 0, 2, &r2));
                ASSERT_TRUE(card->chip_register(chip, 0, 9, &r9));
                EXPECT_EQ(r2, c.es9840Reg9) << chip;
                EXPECT_EQ(r9, c.es9840Reg9) << chip;
            }
        }
        EXPECT_EQ(m.shutdown(), "");
    }
}

// ---------------------------------------------------------------- periodic serial work

TEST(PeriodicSerial, TheReceiverPollWritesOnlyChangesAndTheSyncInputIsDebounced) {
    SerialCard s(0x4780);
    ASSERT_NE(s.ctx, nullptr);
    s.card->set_chip_register("SRC4392#2", 0, 19, 3);
    s.card->set_chip_register("SRC4392#0", 0, 19, 7);  // out of range: ignored
    PollAesReceivers(s.ctx);
    PollAesReceivers(s.ctx);  // unchanged: nothing more
    s.card->set_chip_register("SRC4392#2", 0, 19, 1);
    PollAesReceivers(s.ctx);
    std::string writes;
    for (const auto& w : s.card->chip_log())
        if (w.reg == 14) writes += Text({w});
    EXPECT_EQ(writes, "SRC4392#2 0 14 13\nSRC4392#2 0 14 9\n");

    // The input is bit 0 inverted; ZX8 cards keep the bit in register 49.
    auto bit = [&] { return RegisterShadow(s.ctx, REG_SYNC_BUS) & 0x10; };
    // The started card's periodic work already took the idle input as
    // stable; the input goes to raw 0 until stable first.
    s.card->set_reg(0, zx8reg::kSyncInput * 4, 1);
    for (int i = 0; i < 4; ++i) DebounceSyncInput(s.ctx);
    ASSERT_EQ(s.ctx->SyncStable, 0u);
    WriteRegisterBits(s.ctx, REG_SYNC_BUS, 0x10, 0x10);
    s.card->set_reg(0, zx8reg::kSyncInput * 4, 0);  // raw 1
    DebounceSyncInput(s.ctx);                        // countdown starts
    DebounceSyncInput(s.ctx);
    DebounceSyncInput(s.ctx);
    EXPECT_EQ(bit(), 0x10u);
    DebounceSyncInput(s.ctx);  // stayed through the countdown: stable
    EXPECT_EQ(s.ctx->SyncStable, 1u);
    EXPECT_EQ(bit(), 0u);
    // A glitch shorter than the countdown changes nothing.
    s.card->set_reg(0, zx8reg::kSyncInput * 4, 1);
    DebounceSyncInput(s.ctx);
    s.card->set_reg(0, zx8reg::kSyncInput * 4, 0);
    for (int i = 0; i < 5; ++i) DebounceSyncInput(s.ctx);
    EXPECT_EQ(s.ctx->SyncStable, 1u);
}

// ---------------------------------------------------------------- configuration space

TEST(PciConfig, InitWritesTheNamedFieldsAndTurnsAspmOffWithTheCommonClock) {
    DriverMachine m;
    HandStart how;
    how.interrupt = false;
    ASSERT_NE(m.plug_started(0, 0x4780, -1, how), nullptr);
    PDEVICE_OBJECT pdo = m.pdo(0);
    const ULONG control = 0x2030, skip = 0xFFFFFFFF;
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(nullptr, g_DriverGlobal->ParametersBuffer, &key), STATUS_SUCCESS);
    SetValue(key, u"pcicfg_DeviceControl", REG_DWORD, &control, 4);
    SetValue(key, u"pcicfg_LinkCtrl", REG_DWORD, &skip, 4);  // -1: left alone
    ZwClose(key);
    EXPECT_EQ(PcieConfigInit(pdo), STATUS_SUCCESS);
    uint8_t cfg[256];
    m.card(0)->config_read(0, cfg, sizeof cfg);
    EXPECT_EQ(cfg[96] | cfg[97] << 8, 0x2030);
    EXPECT_EQ(cfg[104] | cfg[105] << 8, (0x0003 & ~3) | 0x40);
    EXPECT_EQ(PciCfgReadAllFields(pdo), STATUS_SUCCESS);

    USHORT small = 0;
    EXPECT_EQ(PciCfgWriteField(pdo, pcicfg_LinkCaps, &small, 2), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(PciCfgReadField(pdo, pcicfg_Common, &small, 2), STATUS_BUFFER_TOO_SMALL);
    ULONG id = 0;
    EXPECT_EQ(PciCfgWriteField(pdo, pcicfg_VenDev, &id, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PciCfgReadField(pdo, kPciCfgFields, &id, 4), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(PciCfgReadField(pdo, pcicfg_VenDev, &id, 4), STATUS_SUCCESS);
    EXPECT_EQ(id, 0x47801591u);
}

}  // namespace
