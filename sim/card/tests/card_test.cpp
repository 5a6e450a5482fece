// The card model on the bus: configuration space, register windows seen
// through the HAL with their write log, the interrupt pin on a shared
// level-triggered line, a pulled card, and the machine's card entries.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "kernel/hal.h"
#include "kernel/interrupt.h"
#include "kernel/keboot.h"
#include "kernel/mm.h"
#include "kernel/pci.h"
#include "kernel/pnp.h"
#include "machine/description.h"
#include "simcard/card.h"
#include "simcard/machine_cards.h"
#include "simcard/models.h"
#include "simcard/serial.h"
#include "tavrinzx8/card_registers.h"
#include "testmachine/kernel.h"
#include "kernel/interrupt_control.h"
#include "kernel/hal_control.h"

namespace {

template <class T>
T cfg(simcard::Card& c, uint32_t offset) {
    T v{};
    c.config_read(offset, &v, sizeof v);
    return v;
}

TEST(CardConfigSpace, HoldsTheModelAndTakesOnlyWritableFields) {
    simcard::Card card(simcard::CardConfig::for_model(0x8320));
    EXPECT_EQ(cfg<uint16_t>(card, 0), 0x1591);
    EXPECT_EQ(cfg<uint16_t>(card, 2), 0x8320);
    EXPECT_EQ(cfg<uint8_t>(card, 8), 0x02);
    EXPECT_EQ(cfg<uint32_t>(card, 8) >> 8, 0x040100u);
    EXPECT_EQ(cfg<uint8_t>(card, 0x34), 0x40);   // power management first
    EXPECT_EQ(cfg<uint8_t>(card, 0x41), 0x58);   // then PCI Express
    EXPECT_EQ(cfg<uint8_t>(card, 0x58), 0x10);
    EXPECT_EQ(card.bar_count(), 2u);
    // BAR sizing: all ones read back as the size mask.
    const uint32_t ones = 0xFFFFFFFF;
    card.config_write(0x10, &ones, 4);
    card.config_write(0x14, &ones, 4);
    card.config_write(0x18, &ones, 4);
    EXPECT_EQ(cfg<uint32_t>(card, 0x10), ~(simcard::Card::kWindow0Size - 1));
    EXPECT_EQ(cfg<uint32_t>(card, 0x14), ~(simcard::Card::kWindow1Size - 1));
    EXPECT_EQ(cfg<uint32_t>(card, 0x18), 0u);  // no third BAR
    // Read-only ids, writable link control.
    const uint16_t junk = 0xABCD;
    card.config_write(0x02, &junk, 2);
    card.config_write(104, &junk, 2);
    EXPECT_EQ(cfg<uint16_t>(card, 2), 0x8320);
    EXPECT_EQ(cfg<uint16_t>(card, 104), 0xABCD);
}

TEST(CardWriteLog, KeepsTheLatestWritesInOrderAndCountsAll) {
    simcard::CardConfig config = simcard::CardConfig::for_model(0x4780);
    config.write_log_capacity = 4;
    simcard::Card card(config);
    auto values = [](const std::vector<simcard::RegisterWrite>& log) {
        std::vector<uint32_t> v;
        for (const auto& w : log) v.push_back(w.value);
        return v;
    };
    for (uint32_t i = 1; i <= 3; ++i) card.mmio_write(0, 4 * i, 4, i);
    EXPECT_EQ(values(card.write_log()), (std::vector<uint32_t>{1, 2, 3}));
    for (uint32_t i = 4; i <= 10; ++i) card.mmio_write(0, 4 * i, 4, i);
    EXPECT_EQ(card.write_count(), 10u);
    EXPECT_EQ(values(card.write_log()), (std::vector<uint32_t>{7, 8, 9, 10}));
    EXPECT_EQ(card.write_log()[0].offset, 28u);
    // Since a mark: what is still held after it.
    EXPECT_EQ(values(card.writes_since(8)), (std::vector<uint32_t>{9, 10}));
    EXPECT_EQ(values(card.writes_since(2)), (std::vector<uint32_t>{7, 8, 9, 10}));
    EXPECT_TRUE(card.writes_since(10).empty());
    // Every register still holds its value; only the log forgot.
    EXPECT_EQ(card.reg(0, 4), 1u);
    card.clear_write_log();
    EXPECT_EQ(card.write_count(), 0u);
    card.mmio_write(0, 0, 4, 42);
    EXPECT_EQ(values(card.write_log()), (std::vector<uint32_t>{42}));
    EXPECT_EQ(values(card.writes_since(0)), (std::vector<uint32_t>{42}));
}

class BusTest : public ::testing::Test {
protected:
    void TearDown() override {
        const kernel::ShutdownReport r = kernel_.shutdown();
        EXPECT_EQ(r.leak_report, "");
        EXPECT_FALSE(r.crash) << (r.crash ? r.crash->text() : "");
    }
    static kernel::pci::SlotInfo slot(unsigned n) {
        for (const auto& s : kernel::pci::slots())
            if (s.slot == n) return s;
        return {};
    }

    testmachine::Kernel kernel_;
};

TEST_F(BusTest, TheCardReadsAndWritesHostMemoryTheKernelAllocated) {
    auto card = std::make_shared<simcard::Card>(simcard::CardConfig::for_model(0x4780));
    ASSERT_EQ(kernel::pci::plug(0, card), STATUS_SUCCESS);
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFF;
    auto* block = static_cast<uint8_t*>(MmAllocateContiguousMemory(2 * 4096, highest));
    ASSERT_NE(block, nullptr);
    const uint64_t pa = static_cast<uint64_t>(MmGetPhysicalAddress(block).QuadPart);
    for (int i = 0; i < 16; ++i) block[4090 + i] = static_cast<uint8_t>(0xA0 + i);

    // Across the page boundary, both ways; the kernel sees the card's bytes.
    uint8_t got[16] = {};
    ASSERT_TRUE(card->dma_read(pa + 4090, got, sizeof got));
    EXPECT_EQ(got[0], 0xA0);
    EXPECT_EQ(got[15], 0xAF);
    const uint8_t put[4] = {1, 2, 3, 4};
    ASSERT_TRUE(card->dma_write(pa + 2 * 4096 - 4, put, sizeof put));
    EXPECT_EQ(std::memcmp(block + 2 * 4096 - 4, put, 4), 0);

    // Refused, with nothing moved: past the allocation, with bus mastering
    // off, after the memory was freed, and once the card left the bus.
    uint8_t keep[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_FALSE(card->dma_read(pa + 2 * 4096 - 4, keep, 8));
    EXPECT_EQ(keep[0], 9);
    EXPECT_FALSE(card->dma_write(pa + 2 * 4096 - 4, keep, 8));
    EXPECT_EQ(block[2 * 4096 - 4], 1);
    EXPECT_FALSE(card->dma_read(pa, keep, 0));
    const uint16_t no_master = 0x0002;
    card->config_write(0x04, &no_master, 2);
    EXPECT_FALSE(card->dma_write(pa, keep, 8));
    EXPECT_NE(block[0], 9);
    const uint16_t master = 0x0006;
    card->config_write(0x04, &master, 2);
    EXPECT_TRUE(card->dma_write(pa, keep, 8));
    EXPECT_EQ(block[7], 9);
    MmFreeContiguousMemory(block);
    EXPECT_FALSE(card->dma_read(pa, got, 8));
    ASSERT_EQ(kernel::pci::surprise_unplug(0), STATUS_SUCCESS);
    block = static_cast<uint8_t*>(MmAllocateContiguousMemory(4096, highest));
    ASSERT_NE(block, nullptr);
    block[0] = 0x55;
    EXPECT_FALSE(card->dma_write(static_cast<uint64_t>(MmGetPhysicalAddress(block).QuadPart), put, 4));
    EXPECT_EQ(block[0], 0x55);
    MmFreeContiguousMemory(block);
}

TEST_F(BusTest, RegisterWritesThroughTheMappingAreLoggedAndAPulledCardReadsAllOnes) {
    simcard::CardConfig config = simcard::CardConfig::for_model(0x4780);
    config.fpga_build = 0x12345678;
    auto card = std::make_shared<simcard::Card>(config);
    ASSERT_EQ(kernel::pci::plug(3, card), STATUS_SUCCESS);
    const uint64_t bar0 = kernel::pci::kBarWindowBase + 3 * kernel::pci::kSlotWindow;
    EXPECT_EQ(slot(3).bar_address[0], bar0);
    EXPECT_EQ(cfg<uint32_t>(*card, 0x10), bar0);
    EXPECT_EQ(cfg<uint8_t>(*card, 0x3C), kernel::pci::kFirstLine + 3);

    PHYSICAL_ADDRESS pa;
    pa.QuadPart = static_cast<LONGLONG>(bar0);
    auto* regs = static_cast<volatile ULONG*>(MmMapIoSpace(pa, simcard::Card::kWindow0Size, MmNonCached));
    ASSERT_NE(regs, nullptr);
    EXPECT_EQ(READ_REGISTER_ULONG(regs + 63), 0x12345678u);
    WRITE_REGISTER_ULONG(regs + 4, 16);
    WRITE_REGISTER_ULONG(regs + 36, 0x5);
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(regs + 36) + 1, 0x77);
    const auto log = card->write_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ((std::vector{log[0].offset, log[0].value, log[1].offset, log[1].value}),
              (std::vector<uint32_t>{16, 16, 144, 5}));
    EXPECT_EQ(log[2].offset, 146u);
    EXPECT_EQ(log[2].size, 2u);
    EXPECT_EQ(card->reg(0, 144), 0x00770005u);
    EXPECT_EQ(READ_REGISTER_ULONG(regs + 36), 0x00770005u);
    // Outside any BAR nothing is mapped.
    pa.QuadPart = 0xE0000000;
    EXPECT_EQ(MmMapIoSpace(pa, 4096, MmNonCached), nullptr);

    ASSERT_EQ(kernel::pci::surprise_unplug(3), STATUS_SUCCESS);
    EXPECT_EQ(READ_REGISTER_ULONG(regs + 63), 0xFFFFFFFFu);
    WRITE_REGISTER_ULONG(regs + 4, 1);
    EXPECT_EQ(card->write_log().size(), 3u);
    EXPECT_EQ(cfg<uint16_t>(*card, 0), 0xFFFF);
    MmUnmapIoSpace(const_cast<ULONG*>(regs), simcard::Card::kWindow0Size);
    EXPECT_TRUE(kernel::hal::mappings().empty());
    EXPECT_TRUE(kernel::pci::slots().empty());
}

TEST_F(BusTest, ACardPutBackIntoItsSlotAnswersAgain) {
    // As a device removed by request and found again by a rescan: the same
    // card leaves its slot in order and is plugged back.
    auto card = std::make_shared<simcard::Card>(simcard::CardConfig::for_model(0x4982));
    ASSERT_EQ(kernel::pci::plug(1, card), STATUS_SUCCESS);
    const std::u16string id = slot(1).instance_id;
    ASSERT_EQ(kernel::pci::unplug(1), STATUS_SUCCESS);
    EXPECT_FALSE(card->on_bus());
    ASSERT_EQ(kernel::pci::plug(1, card), STATUS_SUCCESS);
    EXPECT_TRUE(card->on_bus());
    EXPECT_EQ(cfg<uint16_t>(*card, 2), 0x4982);
    EXPECT_EQ(slot(1).instance_id, id);
}

// Two cards on one shared line, each with its own service routine.
struct IsrProbe {
    simcard::Card* card = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> claimed{0};
    std::atomic<KIRQL> irql{0};
};

BOOLEAN ProbeIsr(PKINTERRUPT, PVOID context) {
    auto* p = static_cast<IsrProbe*>(context);
    ++p->calls;
    p->irql = KeGetCurrentIrql();
    if (!p->card->interrupt_asserted()) return FALSE;
    p->card->set_interrupt(false);
    ++p->claimed;
    return TRUE;
}

TEST_F(BusTest, ASharedLevelLineCallsTheRoutinesUntilOneClaimsIt) {
    auto a = std::make_shared<simcard::Card>(simcard::CardConfig::for_model(0x4980));
    auto b = std::make_shared<simcard::Card>(simcard::CardConfig::for_model(0x4780));
    ASSERT_EQ(kernel::pci::plug(0, a), STATUS_SUCCESS);
    ASSERT_EQ(kernel::pci::plug(4, b), STATUS_SUCCESS);
    const ULONG vector = slot(0).vector;
    ASSERT_EQ(slot(4).vector, vector);
    IsrProbe pa, pb;
    pa.card = a.get();
    pb.card = b.get();
    PKINTERRUPT ia = nullptr, ib = nullptr;
    ASSERT_EQ(IoConnectInterrupt(&ia, ProbeIsr, &pa, nullptr, vector, kernel::kDeviceIrql, kernel::kDeviceIrql,
                                 LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
    ASSERT_EQ(IoConnectInterrupt(&ib, ProbeIsr, &pb, nullptr, vector, kernel::kDeviceIrql, kernel::kDeviceIrql,
                                 LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
    b->set_interrupt(true);
    kernel::interrupts::wait_idle();
    EXPECT_EQ(pb.claimed, 1);
    EXPECT_EQ(pa.claimed, 0);
    EXPECT_EQ(pa.calls, 1);  // asked first, not its card
    EXPECT_EQ(pb.irql, kernel::kDeviceIrql);
    a->set_interrupt(true);
    kernel::interrupts::wait_idle();
    EXPECT_EQ(pa.claimed, 1);
    EXPECT_EQ(pb.claimed, 1);

    // A line nobody claims is masked until it is deasserted.
    IoDisconnectInterrupt(ib);
    b->set_interrupt(true);
    kernel::interrupts::wait_idle();
    auto stats = [&] {
        for (const auto& l : kernel::interrupts::lines())
            if (l.vector == vector) return l;
        return kernel::interrupts::LineStats{};
    };
    EXPECT_EQ(stats().unclaimed, 1u);
    EXPECT_TRUE(stats().asserted);
    b->set_interrupt(false);
    EXPECT_FALSE(stats().asserted);
    IoDisconnectInterrupt(ia);
    EXPECT_EQ(kernel::interrupts::connected_count(), 0u);
    // Disconnecting what is not connected stops the machine.
    ULONG code = 0;
    try {
        IoDisconnectInterrupt(ia);
    } catch (const kernel::BugCheck& e) {
        code = e.code();
    }
    EXPECT_EQ(code, 0xC9u);
}

TEST_F(BusTest, SynchronizeExecutionRunsUnderTheRoutinesLockAtItsLevel) {
    auto a = std::make_shared<simcard::Card>(simcard::CardConfig::for_model(0x4980));
    ASSERT_EQ(kernel::pci::plug(1, a), STATUS_SUCCESS);
    IsrProbe p;
    p.card = a.get();
    PKINTERRUPT irq = nullptr;
    ASSERT_EQ(IoConnectInterrupt(&irq, ProbeIsr, &p, nullptr, slot(1).vector, kernel::kDeviceIrql,
                                 kernel::kDeviceIrql, LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
    static KIRQL seen;
    static simcard::Card* card;
    card = a.get();
    // While the routine holds the interrupt's lock, an interrupt waits.
    EXPECT_TRUE(KeSynchronizeExecution(
        irq,
        [](PVOID) -> BOOLEAN {
            seen = KeGetCurrentIrql();
            card->set_interrupt(true);
            return TRUE;
        },
        nullptr));
    EXPECT_EQ(seen, kernel::kDeviceIrql);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    kernel::interrupts::wait_idle();
    EXPECT_EQ(p.claimed, 1);
    // Vectors no line raises and unshared connections are refused.
    PKINTERRUPT other = nullptr;
    EXPECT_EQ(IoConnectInterrupt(&other, ProbeIsr, &p, nullptr, 0x99, kernel::kDeviceIrql, kernel::kDeviceIrql,
                                 LevelSensitive, TRUE, 1, FALSE),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoConnectInterrupt(&other, ProbeIsr, &p, nullptr, slot(1).vector, kernel::kDeviceIrql,
                                 kernel::kDeviceIrql, LevelSensitive, FALSE, 1, FALSE),
              STATUS_INVALID_PARAMETER);
    IoDisconnectInterrupt(irq);
}

TEST(CardFlags, ParseSlotDeviceRevisionAndVendor) {
    struct Case {
        const char* flag;
        bool ok;
        unsigned slot;
        uint16_t device, vendor;
        uint8_t revision;
        unsigned bars;
    };
    const Case cases[] = {
        {"0:4780", true, 0, 0x4780, 0x1591, 0x02, 1},
        {"15:0x8320:03", true, 15, 0x8320, 0x1591, 0x03, 2},
        {"2:1234:01:10ee", true, 2, 0x1234, 0x10EE, 0x01, 1},
        {"16:4780", false, 0, 0, 0, 0, 0},
        {"1", false, 0, 0, 0, 0, 0},
        {"x:4780", false, 0, 0, 0, 0, 0},
        {"1:47g0", false, 0, 0, 0, 0, 0},
        {"1:14780", false, 0, 0, 0, 0, 0},
        {"1:4780:100", false, 0, 0, 0, 0, 0},
        {"1:4780:02:1591:9", false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        if (!c.ok) {
            EXPECT_THROW(simcard::parse_card_flag(c.flag), std::invalid_argument) << c.flag;
            continue;
        }
        const simcard::SlotCard s = simcard::parse_card_flag(c.flag);
        EXPECT_EQ(s.slot, c.slot) << c.flag;
        EXPECT_EQ(s.config.device_id, c.device) << c.flag;
        EXPECT_EQ(s.config.vendor_id, c.vendor) << c.flag;
        EXPECT_EQ(s.config.revision, c.revision) << c.flag;
        EXPECT_EQ(s.config.bars, c.bars) << c.flag;
    }
}

TEST(MachineCards, DescriptionCardsAreCheckedAgainstTheModels) {
    const auto d = machine::Description::parse(
        "[card]\nslot = 1\nmodel = 4982\nrevision = 0xFC\n[card]\nslot = 2\ndevice = 0x1234\n");
    const auto cards = simcard::described_cards(d);
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].config.device_id, 0x4982);
    EXPECT_EQ(cards[0].config.revision, 0xFC);
    EXPECT_EQ(cards[1].config.device_id, 0x1234);
    EXPECT_EQ(cards[1].slot, 2u);
    EXPECT_THROW(simcard::described_cards(machine::Description::parse("[card]\nslot = 0\nmodel = 1234\n")),
                 machine::DescriptionError);
    for (const char* bad : {"[card]\nmodel = 4780\n", "[card]\nslot = 0\n", "[card]\nslot = 0\nmodel = 4780\ndevice = 1\n",
                            "[card]\nslot = 16\nmodel = 4780\n", "[card]\nslot = 0\nmodel = 4780\ncolour = red\n",
                            "[card]\nslot = 0\nmodel = 4780\n[card]\nslot = 0\nmodel = 4980\n"})
        EXPECT_THROW(machine::Description::parse(bad), machine::DescriptionError) << bad;
}

}  // namespace

// The interrupt status: the start interrupt, then blocks with alternating
// halves (a repeated one on request), each read once and acknowledged by
// the read, which also releases the pin.
TEST(CardInterruptStatus, AcknowledgesOnReadAndReleasesThePin) {
    simcard::Card card(simcard::CardConfig::for_model(0x4780));
    std::vector<bool> pin;
    card.connect_interrupt_pin([&](bool asserted) { pin.push_back(asserted); });
    struct Step {
        bool repeat;
        uint32_t status;
    };
    const Step steps[] = {{false, 0x4000}, {false, 0x1800}, {false, 0x0800}, {true, 0x0800}, {false, 0x1800}};
    for (const Step& s : steps) {
        if (s.repeat) card.repeat_next_half();
        card.raise_next_interrupt(1);
        EXPECT_TRUE(card.interrupt_asserted());
        EXPECT_EQ(card.mmio_read(0, 0, 4), s.status);
        EXPECT_FALSE(card.interrupt_asserted());
        EXPECT_EQ(card.mmio_read(0, 0, 4), 0u);  // acknowledged
    }
    EXPECT_EQ(pin, std::vector<bool>({true, false, true, false, true, false, true, false, true, false}));
    EXPECT_EQ(card.block_interrupts(), 4u);
    EXPECT_EQ(card.mmio_read(0, 35 * 4, 4), 0u);  // no sample clock: no frames counted
}

// A transfer runs on the bit counts it started with: rewriting a count
// register mid-transfer sets up the next transfer, it does not cut this one.
TEST(SerialChipsTest, ATransferKeepsTheBitCountsItStartedWith) {
    simcard::SerialChips chips(simcard::SerialChips::Family::plain, 1);
    chips.write_register(zx8reg::kSpiChipSelect, 1);
    chips.write_register(zx8reg::kSpiWriteBits, 96);
    chips.write_register(zx8reg::kSpiReadBits, 0);  // starts the transfer
    chips.write_register(zx8reg::kSpiWriteData, 0x11223344);
    chips.write_register(zx8reg::kSpiWriteBits, 8);
    chips.write_register(zx8reg::kSpiWriteData, 0x55667788);
    EXPECT_TRUE(chips.spi_log().empty());  // 64 of its 96 bits are in
    chips.write_register(zx8reg::kSpiWriteData, 0x99AABBCC);
    ASSERT_EQ(chips.spi_log().size(), 1u);
    const simcard::SpiTransfer& t = chips.spi_log()[0];
    EXPECT_TRUE(t.complete);
    EXPECT_EQ(t.write_bits, 96u);
    EXPECT_EQ(t.written, (std::vector<uint32_t>{0x11223344, 0x55667788, 0x99AABBCC}));
}
