// The flash chips' timing on a virtual clock: a page program and an erase
// keep the chip busy for their durations, a busy chip ignores what it is
// sent (a DataFlash takes a write into its other SRAM buffer), and the
// machine description sets the durations, 0 included.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "machine/clock.h"
#include "machine/description.h"
#include "simcard/flash.h"
#include "simcard/machine_cards.h"

namespace {

using namespace std::chrono_literals;
using simcard::FlashChip;

class FlashTiming : public ::testing::Test {
protected:
    void SetUp() override { machine::clock().reset({machine::ClockMode::virtual_time, machine::kDefaultVirtualStartFileTime, 0}); }
    void TearDown() override { machine::clock().reset({}); }
};

// One chip kind's commands: the ready test of its status byte, a page
// program of one byte at a page, and a read of a byte.
struct Dialect {
    FlashChip::Kind kind;
    uint32_t page_bytes;
    bool (*ready)(uint8_t status);
    void (*program)(FlashChip&, uint32_t page, uint8_t value);
    uint32_t (*address)(uint32_t page);
};

uint8_t Status(FlashChip& f) {
    const uint8_t cmd = f.kind() == FlashChip::Kind::dataflash ? 0xD7 : 0x05;
    return f.transfer({cmd}, 8)[0];
}

const Dialect kNor{
    FlashChip::Kind::nor, 256, [](uint8_t s) { return (s & 0x01) == 0; },
    [](FlashChip& f, uint32_t page, uint8_t value) {
        f.transfer({0x06}, 0);
        const uint32_t a = page * 256;
        f.transfer({0x02, uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a), value}, 0);
    },
    [](uint32_t page) { return page * 256; }};

// Page p through SRAM buffer p & 1, as the driver alternates them.
const Dialect kDataFlash{
    FlashChip::Kind::dataflash, FlashChip::kDataFlashPage, [](uint8_t s) { return (s & 0x80) != 0; },
    [](FlashChip& f, uint32_t page, uint8_t value) {
        const bool odd = page & 1;
        f.transfer({uint8_t(odd ? 0x87 : 0x84), 0, 0, 0, value}, 0);
        const uint32_t a = page << 9;
        f.transfer({uint8_t(odd ? 0x89 : 0x88), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}, 0);
    },
    [](uint32_t page) { return page * FlashChip::kDataFlashPage; }};

TEST_F(FlashTiming, APageProgramKeepsTheChipBusyAndABusyChipIgnoresTheNextOne) {
    for (const Dialect* d : {&kNor, &kDataFlash}) {
        SCOPED_TRACE(d->kind == FlashChip::Kind::nor ? "NOR" : "DataFlash");
        FlashChip f(d->kind, {}, {1'000'000, 700'000});
        ASSERT_TRUE(d->ready(Status(f)));
        d->program(f, 0, 0x12);
        EXPECT_EQ(f.contents()[d->address(0)], 0x12);
        EXPECT_FALSE(d->ready(Status(f))) << "programming";
        // Sent without waiting: lost, as on the chip.
        d->program(f, 2, 0x34);
        EXPECT_EQ(f.contents()[d->address(2)], 0xFF);
        machine::clock().advance(600us);
        EXPECT_FALSE(d->ready(Status(f)));
        machine::clock().advance(100us);
        EXPECT_TRUE(d->ready(Status(f)));
        d->program(f, 2, 0x34);
        EXPECT_EQ(f.contents()[d->address(2)], 0x34);
        machine::clock().advance(700us);
        // An erase step keeps it busy for its own time.
        if (d->kind == FlashChip::Kind::nor) {
            f.transfer({0x06}, 0);
            f.transfer({0xC7}, 0);
        } else {
            f.transfer({0x50, 0, 0, 0}, 0);
        }
        EXPECT_EQ(f.contents()[d->address(2)], 0xFF) << "erased";
        machine::clock().advance(999us);
        EXPECT_FALSE(d->ready(Status(f)));
        machine::clock().advance(1us);
        EXPECT_TRUE(d->ready(Status(f)));
    }
}

// The driver writes the next page into the other SRAM buffer while the
// previous page programs; the buffer being programmed from takes nothing.
TEST_F(FlashTiming, ABusyDataFlashTakesAWriteIntoItsOtherBufferOnly) {
    FlashChip f(FlashChip::Kind::dataflash, {}, {1'000'000, 700'000});
    kDataFlash.program(f, 0, 0x11);             // from buffer 1 (0x84)
    f.transfer({0x87, 0, 0, 0, 0x22}, 0);        // buffer 2 meanwhile
    f.transfer({0x84, 0, 0, 0, 0x99}, 0);        // buffer 1: ignored
    machine::clock().advance(700us);
    f.transfer({0x89, 0, 0x02, 0}, 0);           // page 1 from buffer 2
    machine::clock().advance(700us);
    f.transfer({0x88, 0, 0x04, 0}, 0);           // page 2 from buffer 1
    EXPECT_EQ(f.contents()[FlashChip::kDataFlashPage], 0x22);
    EXPECT_EQ(f.contents()[2 * FlashChip::kDataFlashPage], 0x11) << "buffer 1 kept its page";
}

TEST_F(FlashTiming, ZeroDurationsAreDoneAtOnce) {
    for (const Dialect* d : {&kNor, &kDataFlash}) {
        FlashChip f(d->kind, {}, {0, 0});
        d->program(f, 0, 0x12);
        EXPECT_TRUE(d->ready(Status(f)));
        d->program(f, 1, 0x34);
        EXPECT_EQ(f.contents()[d->address(1)], 0x34);
    }
}

TEST(FlashTimingOption, TheMachineDescriptionSetsTheDurations) {
    const auto d = machine::Description::parse(
        "[card]\nslot = 0\nmodel = 4780\nflash_program_us = 0\nflash_erase_us = 2500\n"
        "[card]\nslot = 1\nmodel = 8320\n");
    const auto cards = simcard::described_cards(d);
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].config.flash_program_ns, 0);
    EXPECT_EQ(cards[0].config.flash_erase_ns, 2'500'000);
    EXPECT_FALSE(cards[1].config.flash_program_ns.has_value()) << "the kind's own";
    const simcard::SlotCard flag = simcard::parse_card_flag("0:4780,flash_program_us=100000000");
    EXPECT_EQ(flag.config.flash_program_ns, 100'000'000'000);
    for (const char* bad : {"0:4780,flash_program_us=100000001", "0:4780,flash_erase_us=-1",
                            "0:4780,flash_erase_us=1ms", "0:4780,flash_program_us=1.5"})
        EXPECT_THROW(simcard::parse_card_flag(bad), std::invalid_argument) << bad;
}

}  // namespace
