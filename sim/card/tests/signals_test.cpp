// The card options of machine.ini and --card: input signal lists, the
// recording, and their errors.
#include <gtest/gtest.h>

#include <stdexcept>

#include "machine/description.h"
#include "simcard/machine_cards.h"

namespace {

using Signal = simcard::Card::InputSignal;

// Items are split at slashes and kept in reading order, so each one lands at a fixed index.
TEST(InputSignals, ListsParseInOrderAndBadItemsAreRefused) {
    const auto s = simcard::parse_input_signals("ramp/sine/sine:440.5/silence");
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].kind, Signal::ramp);
    EXPECT_EQ(s[1].kind, Signal::sine);
    // A bare sine falls back to 1000 Hz.
    EXPECT_EQ(s[1].frequency_hz, 1000);
    EXPECT_EQ(s[2].kind, Signal::sine);
    EXPECT_EQ(s[2].frequency_hz, 440.5);
    EXPECT_EQ(s[3].kind, Signal::silence);
    // Refused here are an empty list, an empty item after a trailing slash, an unknown name, a
    // missing, zero, negative or excessive frequency, text after the number, and wrong letter
    // case.
    for (const char* bad : {"", "ramp/", "noise", "sine:", "sine:0", "sine:-5", "sine:1e9", "sine:440Hz", "Ramp"})
        EXPECT_THROW(simcard::parse_input_signals(bad), std::invalid_argument) << bad;
}

TEST(CardFlag, OptionsFollowTheCardAfterCommas) {
    // Commas separate the options and slashes separate the signals inside inputs, so the two lists
    // nest without clashing. The model is read as hexadecimal.
    const simcard::SlotCard c = simcard::parse_card_flag("2:4780:02,inputs=sine:997/ramp,record=out.wav,record_outputs=4");
    EXPECT_EQ(c.slot, 2u);
    EXPECT_EQ(c.config.device_id, 0x4780);
    ASSERT_EQ(c.inputs.size(), 2u);
    EXPECT_EQ(c.inputs[0].frequency_hz, 997);
    EXPECT_EQ(c.inputs[1].kind, Signal::ramp);
    EXPECT_EQ(c.record, "out.wav");
    EXPECT_EQ(c.record_outputs, 4u);
    // Without options the signal list and file name stay empty, yet the output count is already 2.
    const simcard::SlotCard plain = simcard::parse_card_flag("0:4780");
    EXPECT_TRUE(plain.inputs.empty());
    EXPECT_TRUE(plain.record.empty());
    EXPECT_EQ(plain.record_outputs, 2u);
    for (const char* bad : {"0:4780,", "0:4780,inputs", "0:4780,inputs=", "0:4780,volume=3", "0:4780,record_outputs=0",
                            "0:4780,record_outputs=x", "0:4780,inputs=hum"})
        EXPECT_THROW(simcard::parse_card_flag(bad), std::invalid_argument) << bad;
}

TEST(CardDescription, TheCardSectionCarriesSignalsAndRecordingWithLinesInErrors) {
    const auto d = machine::Description::parse("[card]\nslot = 1\nmodel = 4780\ninputs = ramp/silence\n"
                                               "record = play.wav\nrecord_outputs = 6\n");
    const auto cards = simcard::described_cards(d);
    ASSERT_EQ(cards.size(), 1u);
    ASSERT_EQ(cards[0].inputs.size(), 2u);
    EXPECT_EQ(cards[0].inputs[0].kind, Signal::ramp);
    EXPECT_EQ(cards[0].record, "play.wav");
    EXPECT_EQ(cards[0].record_outputs, 6u);
    const auto bad = machine::Description::parse("[card]\nslot = 1\nmodel = 4780\n\ninputs = ramp/hiss\n");
    try {
        simcard::described_cards(bad);
        ADD_FAILURE() << "no error";
    } catch (const machine::DescriptionError& e) {
        EXPECT_EQ(e.line(), 5);
        EXPECT_NE(std::string(e.what()).find("hiss"), std::string::npos) << e.what();
    }
    // These two errors come from parse itself, before described_cards is called: a zero output
    // count and an empty file name.
    EXPECT_THROW(machine::Description::parse("[card]\nslot = 1\nmodel = 4780\nrecord_outputs = 0\n"),
                 machine::DescriptionError);
    EXPECT_THROW(machine::Description::parse("[card]\nslot = 1\nmodel = 4780\nrecord =\n"), machine::DescriptionError);
}

}  // namespace
