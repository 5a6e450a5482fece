// A card's recording: its WAV header gives the rate of the audio the file
// holds (not the rate of the first blocks, played before the driver set
// the card's rate) and follows the data while the card plays, so the file
// can be read before the recording ends.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "machine/clock.h"
#include "simcard/card.h"
#include "simcard/recorder.h"
#include "tavrinzx8/card_registers.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kRate44100 = 37881612;  // rate x 2^32 / 5,000,000
constexpr uint32_t kRate48000 = 41231686;
constexpr uint32_t kBlockCount = 4, kBufferAddress = 1, kSelector = 36, kSelectInternal = 1;

void Write(simcard::Card& c, uint32_t reg, uint32_t v) { c.mmio_write(0, reg * 4, 4, v); }

struct Header {
    int rate = 0;
    sf_count_t frames = -1;
};

Header Read(const std::filesystem::path& file) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.string().c_str(), SFM_READ, &info);
    if (!f) return {};
    sf_close(f);
    return Header{info.samplerate, info.frames};
}

TEST(Recorder, TheHeaderGivesTheHeldRateAndFollowsTheDataWhileTheCardPlays) {
    machine::clock().reset({machine::ClockMode::virtual_time, machine::kDefaultVirtualStartFileTime, 0});
    const auto dir = std::filesystem::temp_directory_path() / ("zx-recorder-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "out.wav";
    {
        auto card = std::make_shared<simcard::Card>(simcard::CardConfig::for_model(0x4780));
        Write(*card, kSelector, kSelectInternal);
        Write(*card, kBlockCount, 16);
        Write(*card, kBufferAddress, 0x100000);
        Write(*card, zx8reg::kRegionSize, 16 * 64);
        simcard::record_outputs(*card, file.string(), 2);
        // A few blocks at 44.1 kHz, then the card runs at 48 kHz.
        Write(*card, zx8reg::kInternalRate, kRate44100);
        Write(*card, zx8reg::kRun, zx8reg::kRunRunning);
        machine::clock().advance(2ms);
        Write(*card, zx8reg::kRun, 0);
        Write(*card, zx8reg::kInternalRate, kRate48000);
        Write(*card, zx8reg::kRun, zx8reg::kRunRunning);
        machine::clock().advance(20ms);
        // A second later the next block brings the header up to date.
        std::this_thread::sleep_for(1100ms);
        machine::clock().advance(1ms);
        const Header running = Read(file);
        EXPECT_EQ(running.rate, 48000);
        EXPECT_GE(running.frames, 20 * 48);
        Write(*card, zx8reg::kRun, 0);
        card->set_output_sink(nullptr);  // the file is complete
    }
    const Header done = Read(file);
    EXPECT_EQ(done.rate, 48000);
    EXPECT_GE(done.frames, 21 * 48);
    std::filesystem::remove_all(dir);
    machine::clock().reset({});
}

}  // namespace
