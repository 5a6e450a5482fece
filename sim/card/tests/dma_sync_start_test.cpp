// The card model's synchronous start: a card on its sync bus's clock that
// sets its DMA running with the synchronous-start bit, while the bus
// master's DMA runs, starts on the master's next block boundary in the
// master's phase (position, half bit); without the bit, off the bus's clock
// or with the master stopped it starts as any card. And the recording's
// grid chunk, which places its blocks on the grid.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "machine/clock.h"
#include "simcard/card.h"
#include "simcard/clocks.h"
#include "simcard/recorder.h"
#include "tavrinzx8/card_registers.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kRate48000 = 41231686;  // the rate register's word for 48 kHz
constexpr uint32_t kBlockCount = 4, kBufferAddress = 1, kPosition = 35, kSelector = 36;
constexpr uint32_t kSelectInternal = 1, kSelectSyncBus = 2;
constexpr uint32_t kBlockFrames = 16;
constexpr auto kBlock = std::chrono::nanoseconds(333'333);  // 16 frames at 48 kHz, a little short

class DmaSyncStart : public ::testing::Test {
protected:
    void SetUp() override {
        machine::clock().reset({machine::ClockMode::virtual_time, machine::kDefaultVirtualStartFileTime, 0});
        bus = std::make_shared<simcard::SyncBus>();
        master = NewCard(kSelectInternal);
        Write(*master, zx8reg::kInternalRate, kRate48000);
        Write(*master, 49, zx8reg::kSyncMaster);
    }
    void TearDown() override {
        cards.clear();
        machine::clock().reset({});
    }

    // A ZX8 cabled to the bus, running on the selected clock, with a buffer
    // of `blocks` blocks laid out.
    simcard::Card* NewCard(uint32_t select, uint32_t blocks = 16) {
        cards.push_back(std::make_shared<simcard::Card>(simcard::CardConfig::for_model(0x4780)));
        simcard::Card& c = *cards.back();
        c.join_sync_bus(bus);
        Write(c, kSelector, select);
        if (select == kSelectInternal) Write(c, zx8reg::kInternalRate, kRate48000);
        Write(c, kBlockCount, blocks);
        Write(c, kBufferAddress, 0x100000);
        Write(c, zx8reg::kRegionSize, blocks * 64);
        return &c;
    }
    static void Write(simcard::Card& c, uint32_t reg, uint32_t v) { c.mmio_write(0, reg * 4, 4, v); }
    static uint32_t Read(simcard::Card& c, uint32_t reg) { return c.mmio_read(0, reg * 4, 4); }
    static void Run(simcard::Card& c, bool sync) {
        Write(c, zx8reg::kRun, zx8reg::kRunRunning | (sync ? zx8reg::kRunSyncStart : 0));
    }
    static uint32_t Position(simcard::Card& c) { return Read(c, kPosition); }
    // The status bits pending since the last read (reading acknowledges).
    static uint32_t Status(simcard::Card& c) { return Read(c, 0); }

    std::shared_ptr<simcard::SyncBus> bus;
    std::vector<std::shared_ptr<simcard::Card>> cards;
    simcard::Card* master = nullptr;
};

TEST_F(DmaSyncStart, ASlaveWithTheBitStartsOnTheMastersNextBoundaryInItsPhase) {
    // A card with the bit on its own oscillator (programmed with the
    // master's, so on a grid of the same boundaries).
    simcard::Card* own = NewCard(kSelectInternal);
    Run(*master, false);
    machine::clock().advance(3300us);  // about ten blocks: the master is between two boundaries
    ASSERT_GT(master->block_interrupts(), 5u);
    // Slaves of the bus's clock: one with the bit, one without, one with the
    // bit and a buffer of half the length.
    simcard::Card* slave = NewCard(kSelectSyncBus);
    simcard::Card* plain = NewCard(kSelectSyncBus);
    simcard::Card* shorter = NewCard(kSelectSyncBus, 8);
    ASSERT_EQ(slave->sample_clock().epoch_ns, master->sample_clock().epoch_ns);
    const uint64_t blocks = master->block_interrupts();
    for (simcard::Card* c : {slave, shorter}) Run(*c, true);
    Run(*plain, false);
    Run(*own, true);
    for (auto& c : cards) Status(*c);
    // The master's next boundary: the slaves' start interrupt, and the
    // master's next block.
    machine::clock().advance(kBlock);
    ASSERT_EQ(master->block_interrupts(), blocks + 1);
    EXPECT_EQ(Status(*slave) & zx8reg::kStatusStart, zx8reg::kStatusStart);
    EXPECT_EQ(Status(*shorter) & zx8reg::kStatusStart, zx8reg::kStatusStart);
    EXPECT_EQ(Status(*plain), zx8reg::kStatusDmaReady) << "a start without the bit comes a block later";
    EXPECT_EQ(Status(*own), zx8reg::kStatusDmaReady) << "the bit off the bus's clock changes nothing";
    Status(*master);
    // From there on every block moves at the master's boundaries with its
    // position and half bit.
    bool plain_started = false, own_started = false;
    for (int step = 0; step < 300; ++step) {
        machine::clock().advance(100us);
        const uint32_t m = Status(*master), s = Status(*slave), h = Status(*shorter);
        const uint32_t p = Status(*plain), o = Status(*own);
        ASSERT_EQ(s & zx8reg::kStatusBlock[0], m & zx8reg::kStatusBlock[0]) << "step " << step;
        ASSERT_EQ(s & zx8reg::kStatusHalf[0], m & zx8reg::kStatusHalf[0]) << "step " << step;
        ASSERT_EQ(h & zx8reg::kStatusHalf[0], m & zx8reg::kStatusHalf[0]) << "step " << step;
        ASSERT_EQ(Position(*slave), Position(*master)) << "step " << step;
        ASSERT_EQ(Position(*shorter), Position(*master) % (8 * kBlockFrames)) << "step " << step;
        // The others began a buffer of their own: their first block at 0.
        if (!plain_started && (p & zx8reg::kStatusBlock[0])) {
            plain_started = true;
            EXPECT_EQ(Position(*plain), kBlockFrames);
        }
        if (!own_started && (o & zx8reg::kStatusBlock[0])) {
            own_started = true;
            EXPECT_EQ(Position(*own), kBlockFrames);
        }
    }
    EXPECT_TRUE(plain_started && own_started);
    EXPECT_EQ(slave->block_interrupts(), master->block_interrupts() - blocks - 1);
    EXPECT_NE(Position(*master), Position(*plain)) << "this test's timing: the plain start is out of step";
}

TEST_F(DmaSyncStart, ASlaveStartedWithTheMasterStartsTogetherAndAStoppedMasterLeavesItAlone) {
    simcard::Card* slave = NewCard(kSelectSyncBus);
    // The master's start interrupt is still to come: the slave's comes with it.
    Run(*master, false);
    machine::clock().advance(100us);
    Run(*slave, true);
    for (int step = 0; step < 100; ++step) {
        machine::clock().advance(100us);
        const uint32_t m = Status(*master), s = Status(*slave);
        ASSERT_EQ(s & ~zx8reg::kStatusDmaReady, m & ~zx8reg::kStatusDmaReady) << "step " << step;
        ASSERT_EQ(Position(*slave), Position(*master)) << "step " << step;
    }
    EXPECT_EQ(slave->block_interrupts(), master->block_interrupts());
    // The master stopped: a restart with the bit is a start of its own.
    Write(*master, zx8reg::kRun, 0);
    Write(*slave, zx8reg::kRun, 0);
    machine::clock().advance(1ms);
    Run(*slave, true);
    EXPECT_EQ(Position(*slave), 0u);
    machine::clock().advance(3 * kBlock);
    EXPECT_EQ(slave->block_interrupts(), 1u);
    EXPECT_EQ(Position(*slave), kBlockFrames);
}

// The grid chunk's segments of a recording.
struct Segment {
    uint64_t file_frame, grid_frame;
    int64_t epoch_ns;
    double rate_hz;
};
std::vector<Segment> GridOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Segment> out;
    uint32_t riff = 0;
    if (bytes.size() < 12) return out;
    std::memcpy(&riff, &bytes[4], 4);
    EXPECT_EQ(riff + 8, bytes.size()) << "the RIFF size counts the chunk";
    for (size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size;
        std::memcpy(&size, &bytes[at + 4], 4);
        if (std::memcmp(&bytes[at], "grid", 4) == 0)
            for (size_t s = 0; s + 32 <= size && at + 8 + s + 32 <= bytes.size(); s += 32) {
                Segment g;
                std::memcpy(&g.file_frame, &bytes[at + 8 + s], 8);
                std::memcpy(&g.grid_frame, &bytes[at + 16 + s], 8);
                std::memcpy(&g.epoch_ns, &bytes[at + 24 + s], 8);
                std::memcpy(&g.rate_hz, &bytes[at + 32 + s], 8);
                out.push_back(g);
            }
        at += 8 + size + (size & 1);
    }
    return out;
}

TEST_F(DmaSyncStart, RecordingsOfTheBusPlaceTheirBlocksOnTheSharedGrid) {
    const auto dir = std::filesystem::temp_directory_path() / ("zx-grid-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    simcard::Card* slave = NewCard(kSelectSyncBus);
    simcard::record_outputs(*master, (dir / "master.wav").string(), 2);
    simcard::record_outputs(*slave, (dir / "slave.wav").string(), 1);
    // Two runs of the master, the second with the slave in step.
    Run(*master, false);
    machine::clock().advance(10 * kBlock);
    Write(*master, zx8reg::kRun, 0);
    machine::clock().advance(2ms);
    Run(*master, false);
    machine::clock().advance(5 * kBlock);
    Run(*slave, true);
    machine::clock().advance(20 * kBlock);
    for (simcard::Card* c : {master, slave}) {
        Write(*c, zx8reg::kRun, 0);
        c->set_output_sink(nullptr);  // the files are complete
    }
    const auto m = GridOf(dir / "master.wav"), s = GridOf(dir / "slave.wav");
    ASSERT_EQ(m.size(), 2u);
    ASSERT_EQ(s.size(), 1u);
    const auto clock = master->sample_clock();
    for (const Segment& g : {m[0], m[1], s[0]}) {
        EXPECT_EQ(g.epoch_ns, clock.epoch_ns);
        EXPECT_EQ(g.rate_hz, clock.rate_hz);
        EXPECT_EQ(g.grid_frame % kBlockFrames, 0u);
    }
    EXPECT_EQ(m[0].file_frame, 0u);
    EXPECT_GT(m[1].file_frame, 0u);
    EXPECT_GT(m[1].grid_frame, m[0].grid_frame + m[1].file_frame) << "the stop's gap";
    EXPECT_EQ(s[0].file_frame, 0u);
    EXPECT_GT(s[0].grid_frame, m[1].grid_frame);
    // What libsndfile reads: the data as before.
    for (const char* name : {"master.wav", "slave.wav"}) {
        SF_INFO info{};
        SNDFILE* f = sf_open((dir / name).string().c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << name << ": " << sf_strerror(nullptr);
        EXPECT_EQ(info.samplerate, 48000) << name;
        EXPECT_EQ(info.frames % kBlockFrames, 0) << name;
        sf_close(f);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
