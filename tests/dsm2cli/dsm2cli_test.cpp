// dsm2cli against a running simhost with one ZX8 whose outputs it
// records: asiohost plays a 1 kHz tone through output 1 while dsm2cli
// prints the mixer and then sets the gain of the channel of "DAW OUT 1".
// Each run builds the default mixer anew and starts its instance, so the
// card goes on playing: its recording is silent only while a run builds
// its mixer, and after the set the tone is 6 dB down.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../support/program_run.h"
#include "../support/simhost_process.h"
#include "base/build_paths.h"

namespace {

using namespace std::chrono_literals;
using testprog::run;

constexpr int kRate = 48000;

// The stream outlasts both runs of dsm2cli; a run's build of the card's
// mixer (the card silent meanwhile) takes several times longer under the
// sanitizers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZX_SANITIZED 1
#endif
#endif
#if defined(ZX_SANITIZED)
constexpr int kStreamSeconds = 24;
constexpr size_t kMixerBuildMs = 8000;
#else
constexpr int kStreamSeconds = 7;
constexpr size_t kMixerBuildMs = 1000;
#endif

class Dsm2Cli : public ::testing::Test {
protected:
    void SetUp() override {
        const char* root = std::getenv("ZX8_MACHINE");
        ASSERT_NE(root, nullptr) << "run through ctest: the test's own machine root";
        dir = std::filesystem::path(root).parent_path();
        card_wav = (dir / "card.wav").string();
        host = std::make_unique<Simhost>(std::vector<std::string>{"--card", "0:4780,record=" + card_wav});
        ASSERT_TRUE(host->wait_for("simhost: serving")) << host->output();
        for (const char* inf : {"tavrinzx8.inf", "tavrinzx8_ext.inf", "tavrinzx8_comp.inf"})
            ASSERT_EQ(run({base::build_path("PNPUTIL_PATH"), "/add-driver",
                           base::build_file("PACKAGE_DIR", inf).string(), "/install"}),
                      0)
                << inf;
        ASSERT_EQ(run({base::build_path("ASIOREG_PATH"), "install", base::build_path("DVASIO11_PATH")}), 0);
    }
    void TearDown() override {
        if (host) host->stop();
    }

    std::unique_ptr<Simhost> host;
    std::filesystem::path dir;
    std::string card_wav;
};

// The peak of each 10 ms of a channel.
std::vector<double> Peaks(const std::vector<double>& samples, int rate) {
    const size_t window = static_cast<size_t>(rate) / 100;
    std::vector<double> peaks;
    for (size_t at = 0; at + window <= samples.size(); at += window) {
        double p = 0;
        for (size_t i = at; i < at + window; ++i) p = std::max(p, std::fabs(samples[i]));
        peaks.push_back(p);
    }
    return peaks;
}

TEST_F(Dsm2Cli, APrintAndASetLeaveTheCardPlayingAndTheSetIsHeard) {
    // 1 kHz at half of full scale, longer than the stream.
    const std::string tone = (dir / "tone.wav").string();
    SF_INFO si{};
    si.samplerate = kRate;
    si.channels = 1;
    si.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(tone.c_str(), SFM_WRITE, &si);
    ASSERT_NE(f, nullptr);
    std::vector<double> frames(static_cast<size_t>(kStreamSeconds + 3) * kRate);
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = 0.5 * std::sin(2 * M_PI * 1000.0 * i / kRate);
    sf_writef_double(f, frames.data(), static_cast<sf_count_t>(frames.size()));
    sf_close(f);

    int streamed = -1;
    std::string stream_out;
    std::thread stream([&] {
        // A buffer long enough that a busy machine brings no switch late.
        streamed = run({base::build_path("ASIOHOST_PATH"), "run", "0", "--play", tone, "--out", "0", "--seconds",
                        std::to_string(kStreamSeconds), "--buffer", "1024"},
                       &stream_out);
    });
    std::this_thread::sleep_for(2s);
    std::string out;
    EXPECT_EQ(run({base::build_path("DSM2CLI_PATH")}, &out), 0) << out;
    EXPECT_NE(out.find("card 0 \"Tavrin ZX8\""), std::string::npos) << out;
    std::this_thread::sleep_for(1s);
    // Channel 24 is the mixer's "DAW OUT 1"; the default routing plays it at "Analog 1".
    EXPECT_EQ(run({base::build_path("DSM2CLI_PATH"), "set", "0", "channel:24/CHANNEL_GAIN", "-6"}, &out), 0) << out;
    EXPECT_NE(out.find("channel:24/CHANNEL_GAIN = -6"), std::string::npos) << out;
    stream.join();
    ASSERT_EQ(streamed, 0) << stream_out;
    ASSERT_EQ(host->stop(), 0) << host->output();  // the recording is complete

    SF_INFO ri{};
    SNDFILE* r = sf_open(card_wav.c_str(), SFM_READ, &ri);
    ASSERT_NE(r, nullptr) << card_wav;
    std::vector<double> all(static_cast<size_t>(ri.frames) * static_cast<size_t>(ri.channels));
    sf_readf_double(r, all.data(), ri.frames);
    sf_close(r);
    std::vector<double> out1;
    for (size_t i = 0; i < all.size(); i += static_cast<size_t>(ri.channels)) out1.push_back(all[i]);
    std::vector<double> peaks = Peaks(out1, ri.samplerate);
    // The stream's first and last 300 ms aside (its start and its stop).
    ASSERT_GT(peaks.size(), 500u) << "the card played for " << peaks.size() * 10 << " ms";
    peaks = std::vector<double>(peaks.begin() + 30, peaks.end() - 30);

    EXPECT_NEAR(peaks.front(), 0.5, 0.01) << "the tone before any run";
    EXPECT_NEAR(peaks.back(), 0.5 * std::pow(10.0, -6.0 / 20), 0.005) << "the set is heard: 6 dB down";
    size_t longest = 0, run_length = 0, gaps = 0;
    for (double p : peaks) {
        if (p < 0.01) {
            gaps += run_length == 0;
            longest = std::max(longest, ++run_length);
        } else {
            run_length = 0;
        }
    }
    EXPECT_LE(longest * 10, kMixerBuildMs) << "silent only while a run builds its mixer";
    EXPECT_LE(gaps, 2u) << "one silence per run at most";
}

}  // namespace
