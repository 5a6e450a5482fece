// The card model's faults as a machine description and simhost's --card
// flags name them.
#include <gtest/gtest.h>

#include <stdexcept>

#include "machine/description.h"
#include "simcard/machine_cards.h"

namespace {

TEST(CardFaultOptions, TheDescriptionAndTheFlagsSetEachFaultAlone) {
    const auto d = machine::Description::parse(
        "[card]\nslot = 0\nmodel = 4780\ninterrupts = off\n"
        "[card]\nslot = 1\nmodel = 4780\nflash_image = none\n"
        "[card]\nslot = 2\nmodel = 4780\ninterrupts = on\nflash_image = on\n");
    const auto cards = simcard::described_cards(d);
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_TRUE(cards[0].config.block_interrupts_dropped);
    EXPECT_FALSE(cards[0].config.flash_without_image);
    EXPECT_FALSE(cards[1].config.block_interrupts_dropped);
    EXPECT_TRUE(cards[1].config.flash_without_image);
    EXPECT_FALSE(cards[2].config.block_interrupts_dropped);
    EXPECT_FALSE(cards[2].config.flash_without_image);

    const simcard::SlotCard both = simcard::parse_card_flag("3:4780,interrupts=off,flash_image=none");
    EXPECT_TRUE(both.config.block_interrupts_dropped);
    EXPECT_TRUE(both.config.flash_without_image);
    // Each key takes its own words only.
    for (const char* bad : {"0:4780,interrupts=none", "0:4780,flash_image=off", "0:4780,interrupts=", "0:4780,flash_image=1"})
        EXPECT_THROW(simcard::parse_card_flag(bad), std::invalid_argument) << bad;
}

}  // namespace
