// The card model's MIDI ports: the FIFOs at their depth, the wires at their
// byte rate on the machine clock, the read-request protocol, the loopback,
// the reset states, and the card option that cables the loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "machine/clock.h"
#include "machine/description.h"
#include "simcard/card.h"
#include "simcard/machine_cards.h"
#include "tavrinzx8/card_registers.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kStatus = 40, kInData = 41, kReadRequest = 52, kOutData = 54;
constexpr uint32_t kAvailable[2] = {0x1, 0x8}, kInFull[2] = {0x2, 0x10}, kReady[2] = {0x4, 0x20};
constexpr uint32_t kOutFull[2] = {0x40, 0x80};
constexpr auto kByte = 320us;  // 31250 baud

class ModelMidi : public ::testing::Test {
protected:
    void SetUp() override { machine::clock().reset({machine::ClockMode::virtual_time, machine::kDefaultVirtualStartFileTime, 0}); }
    void TearDown() override { machine::clock().reset({}); }

    static std::unique_ptr<simcard::Card> NewCard(uint32_t depth = 6, bool loopback = false, bool hardware = true) {
        simcard::CardConfig c = simcard::CardConfig::for_model(0x4780);
        c.midi_hardware = hardware;
        c.midi_fifo_depth = depth;
        c.midi_loopback = loopback;
        auto card = std::make_unique<simcard::Card>(c);
        Write(*card, zx8reg::kMidiControl, 0x80000000u);  // out of reset, as the driver's start leaves it
        return card;
    }
    static void Write(simcard::Card& c, uint32_t reg, uint32_t v) { c.mmio_write(0, reg * 4, 4, v); }
    static uint32_t Read(simcard::Card& c, uint32_t reg) { return c.mmio_read(0, reg * 4, 4); }
    // One byte of input i by the read-request protocol (-1: none ready).
    static int ReadByte(simcard::Card& c, unsigned i) {
        if (!(Read(c, kStatus) & kAvailable[i])) return -1;
        Write(c, kReadRequest + i, 0);
        if (!(Read(c, kStatus) & kReady[i])) return -1;
        const int b = static_cast<int>(Read(c, kInData + i) & 0xFF);
        EXPECT_EQ(Read(c, kStatus) & kReady[i], 0u) << "reading the data clears read data ready";
        return b;
    }
};

TEST_F(ModelMidi, OutputsDrainAtTheWireRateAndRefuseBytesWhenFull) {
    for (unsigned j = 0; j < 2; ++j) {
        SCOPED_TRACE(j);
        auto card = NewCard();
        for (uint32_t b = 0; b < 8; ++b) Write(*card, kOutData + j, 0x100 | (0x90 + b));  // the low byte goes
        EXPECT_EQ(Read(*card, kStatus), kOutFull[j]);
        EXPECT_EQ(card->midi_output_refused(j), 2u);
        EXPECT_EQ(card->midi_output_refused(1 - j), 0u);
        machine::clock().advance(kByte - 1ns);
        EXPECT_TRUE(card->midi_take_sent(j).empty());
        EXPECT_EQ(Read(*card, kStatus), kOutFull[j]);
        machine::clock().advance(1ns);
        EXPECT_EQ(Read(*card, kStatus), 0u) << "the first byte left: room for one";
        EXPECT_EQ(card->midi_take_sent(j), std::vector<uint8_t>{0x90});
        Write(*card, kOutData + j, 0x7F);
        EXPECT_EQ(Read(*card, kStatus), kOutFull[j]);
        machine::clock().advance(6 * kByte);
        EXPECT_EQ(card->midi_take_sent(j), (std::vector<uint8_t>{0x91, 0x92, 0x93, 0x94, 0x95, 0x7F}));
        EXPECT_TRUE(card->midi_take_sent(1 - j).empty());
    }
}

TEST_F(ModelMidi, InputsFillFromTheirCableAndAnswerReadRequests) {
    for (unsigned i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto card = NewCard();
        card->midi_send(i, {0xF8, 0x90, 0x3C, 0x40, 1, 2, 3, 4});
        EXPECT_EQ(Read(*card, kStatus), 0u) << "nothing before one byte time";
        Write(*card, kReadRequest + i, 0);
        EXPECT_EQ(Read(*card, kStatus), 0u) << "a request on an empty FIFO answers nothing";
        machine::clock().advance(kByte);
        EXPECT_EQ(Read(*card, kStatus), kAvailable[i]);
        EXPECT_EQ(ReadByte(*card, i), 0xF8);
        EXPECT_EQ(Read(*card, kStatus), 0u);
        // Seven more bytes into a FIFO of six: the last is lost.
        machine::clock().advance(7 * kByte);
        EXPECT_EQ(Read(*card, kStatus), kAvailable[i] | kInFull[i]);
        EXPECT_EQ(card->midi_input_lost(i), 1u);
        std::vector<int> got;
        for (int b; (b = ReadByte(*card, i)) >= 0;) got.push_back(b);
        EXPECT_EQ(got, (std::vector<int>{0x90, 0x3C, 0x40, 1, 2, 3}));
        EXPECT_EQ(card->midi_input_lost(1 - i), 0u);
    }
}

TEST_F(ModelMidi, LoopbackCarriesEachOutputIntoItsInput) {
    auto card = NewCard(6, true);
    Write(*card, kOutData + 1, 0xA1);
    Write(*card, kOutData + 1, 0xA2);
    Write(*card, kOutData + 0, 0xB1);
    machine::clock().advance(kByte);
    EXPECT_EQ(Read(*card, kStatus), kAvailable[0] | kAvailable[1]);
    EXPECT_EQ(ReadByte(*card, 0), 0xB1);
    EXPECT_EQ(ReadByte(*card, 1), 0xA1);
    EXPECT_EQ(ReadByte(*card, 1), -1) << "the second byte is still on the wire";
    machine::clock().advance(kByte);
    EXPECT_EQ(ReadByte(*card, 1), 0xA2);
    EXPECT_TRUE(card->midi_take_sent(1).empty());
    // Unplugged: the outputs' bytes leave the card.
    card->set_midi_loopback(false);
    Write(*card, kOutData + 1, 0xA3);
    machine::clock().advance(kByte);
    EXPECT_EQ(Read(*card, kStatus), 0u);
    EXPECT_EQ(card->midi_take_sent(1), std::vector<uint8_t>{0xA3});
}

TEST_F(ModelMidi, ResetStatesSilenceThePorts) {
    // Without MIDI hardware the registers are plain storage.
    auto plain = NewCard(6, false, false);
    Write(*plain, kOutData, 0x55);
    EXPECT_EQ(Read(*plain, kOutData), 0x55u);
    EXPECT_EQ(Read(*plain, kStatus), 0u);

    // MIDI control bit 31 clear: in reset, the FIFOs empty and take nothing.
    auto card = NewCard(6, true);
    Write(*card, kOutData, 0x11);
    card->midi_send(1, {0x22});
    machine::clock().advance(kByte / 2);
    Write(*card, zx8reg::kMidiControl, 0);
    EXPECT_EQ(Read(*card, kStatus), 0u);
    Write(*card, kOutData, 0x33);
    Write(*card, zx8reg::kMidiControl, 0x80000000u);
    machine::clock().advance(2 * kByte);
    EXPECT_EQ(Read(*card, kStatus), 0u) << "nothing survives the reset";

    // An FPGA in reset reads all ones; its reload leaves the ports in reset.
    Write(*card, kOutData, 0x44);
    Write(*card, zx8reg::kFpgaReset, 1);
    EXPECT_EQ(Read(*card, kStatus), 0xFFFFFFFFu);
    machine::clock().advance(std::chrono::nanoseconds(simcard::Card::kFpgaReloadNs));
    EXPECT_EQ(Read(*card, kStatus), 0u);
    Write(*card, zx8reg::kMidiControl, 0x80000000u);
    machine::clock().advance(2 * kByte);
    EXPECT_EQ(Read(*card, kStatus), 0u);
}

TEST_F(ModelMidi, StandingWiresHoldTheFifos) {
    simcard::CardConfig c = simcard::CardConfig::for_model(0x4780);
    c.midi_hardware = true;
    c.midi_fifo_depth = 2;
    c.midi_bytes_per_second = 0;
    simcard::Card card(c);
    Write(card, zx8reg::kMidiControl, 0x80000000u);
    Write(card, kOutData, 1);
    Write(card, kOutData, 2);
    machine::clock().advance(1s);
    EXPECT_EQ(Read(card, kStatus), kOutFull[0]);
    EXPECT_TRUE(card.midi_take_sent(0).empty());
}

TEST(ModelMidiOptions, TheLoopbackKeyAndFlagCableTheCard) {
    struct Case {
        const char* value;
        bool loopback;
    };
    for (const Case& k : {Case{"on", true}, Case{"1", true}, Case{"yes", true}, Case{"true", true}, Case{"off", false},
                          Case{"0", false}, Case{"no", false}, Case{"false", false}}) {
        SCOPED_TRACE(k.value);
        const simcard::SlotCard flag = simcard::parse_card_flag(std::string("0:4780,midi_loopback=") + k.value);
        EXPECT_EQ(flag.config.midi_loopback, k.loopback);
        EXPECT_EQ(flag.config.midi_hardware, k.loopback);
    }
    for (const char* bad : {"0:4780,midi_loopback=2", "0:4780,midi_loopback=On ", "0:4780,midi_loopback"})
        EXPECT_THROW(simcard::parse_card_flag(bad), std::invalid_argument) << bad;

    const auto d = machine::Description::parse("[card]\nslot = 3\nmodel = 4780\nmidi_loopback = on\n");
    const auto cards = simcard::described_cards(d);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_TRUE(cards[0].config.midi_loopback);
    EXPECT_TRUE(cards[0].config.midi_hardware);
    EXPECT_THROW(simcard::described_cards(machine::Description::parse("[card]\nslot = 3\nmodel = 4780\nmidi_loopback = maybe\n")),
                 machine::DescriptionError);
}

TEST_F(ModelMidi, TheFifoKeysShapeThePorts) {
    const simcard::SlotCard flag =
        simcard::parse_card_flag("0:4780,midi_fifo_depth=6,midi_input_depth=300,midi_rate=2000");
    EXPECT_EQ(flag.config.midi_fifo_depth, 6u);
    EXPECT_EQ(flag.config.midi_input_fifo_depth, 300u);
    EXPECT_EQ(flag.config.midi_bytes_per_second, 2000u);
    EXPECT_TRUE(flag.config.midi_hardware);
    for (const char* bad : {"0:4780,midi_fifo_depth=0", "0:4780,midi_fifo_depth=4097", "0:4780,midi_input_depth=-1",
                            "0:4780,midi_rate=1000001", "0:4780,midi_rate=2k", "0:4780,midi_rate="})
        EXPECT_THROW(simcard::parse_card_flag(bad), std::invalid_argument) << bad;

    // The output takes six bytes; the input holds 300 unread ones; a byte
    // leaves the output every 500 us.
    simcard::Card card(flag.config);
    Write(card, zx8reg::kMidiControl, 0x80000000u);
    for (uint32_t b = 0; b < 6; ++b) Write(card, kOutData, b);
    EXPECT_EQ(Read(card, kStatus) & kOutFull[0], kOutFull[0]);
    machine::clock().advance(500us);
    EXPECT_EQ(Read(card, kStatus) & kOutFull[0], 0u);
    card.midi_send(0, std::vector<uint8_t>(300, 0x42));
    machine::clock().advance(1s);
    EXPECT_EQ(Read(card, kStatus) & kInFull[0], kInFull[0]);
    EXPECT_EQ(card.midi_input_lost(0), 0u);
    card.midi_send(0, {0x43});
    machine::clock().advance(1s);
    Read(card, kStatus);
    EXPECT_EQ(card.midi_input_lost(0), 1u);
}

}  // namespace
