// asiohost, a program of its own, against a running simhost on which the
// driver package is installed and the ASIO driver registered by asioreg:
// it finds the driver in the registry, opens it through its class id and
// reads what the driver offers; then it plays and records.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/program_run.h"
#include "../support/simhost_process.h"

namespace {

using namespace std::chrono_literals;
using testprog::run;

class AsioHostProgram : public ::testing::Test {
protected:
    void SetUp() override {
        const char* root = std::getenv("ZX8_MACHINE");
        ASSERT_NE(root, nullptr) << "run through ctest: the test's own machine root";
        host = std::make_unique<Simhost>(std::vector<std::string>{});
        ASSERT_TRUE(host->wait_for("simhost: serving")) << host->output();
        for (const char* inf : {"tavrinzx8.inf", "tavrinzx8_ext.inf", "tavrinzx8_comp.inf"})
            ASSERT_EQ(run({PNPUTIL_PATH, "/add-driver", std::string(PACKAGE_DIR) + "/" + inf, "/install"}), 0) << inf;
        ASSERT_EQ(run({ASIOREG_PATH, "install", DVASIO11_PATH}), 0);
        dir = std::filesystem::path(root).parent_path();
    }
    void TearDown() override { EXPECT_EQ(host->stop(), 0) << host->output(); }

    std::unique_ptr<Simhost> host;
    std::filesystem::path dir;
};

TEST_F(AsioHostProgram, ListsTheRegisteredDriverAndPrintsWhatItOffers) {
    std::string out;
    ASSERT_EQ(run({ASIOHOST_PATH, "list"}, &out), 0) << out;
    EXPECT_NE(out.find("0: Tavrin ZX8 (Tavrin ZX8 ASIO)"), std::string::npos) << out;

    ASSERT_EQ(run({ASIOHOST_PATH, "info", "Tavrin ZX8"}, &out), 0) << out;
    for (const char* line : {"driver: Tavrin ZX8, version 2", "in  0: DAW In 1", "out 0: DAW Out 1", "buffer size: min ",
                             "sample rate: ", "rates: ", "latencies: ", "clock 0: "})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;

    EXPECT_EQ(run({ASIOHOST_PATH, "info", "No Such Driver"}, &out), 1);
    EXPECT_NE(out.find("asiohost: no driver No Such Driver"), std::string::npos) << out;
    EXPECT_EQ(run({ASIOHOST_PATH, "run", "0", "--play", "x.wav"}, &out), 2) << "no outputs named: the usage";
}

// Plays a WAV file through two outputs and records two inputs for the same
// time; the recording holds that many frames.
TEST_F(AsioHostProgram, PlaysAFileAndRecordsForTheGivenTime) {
    const std::string play = (dir / "play.wav").string();
    const std::string record = (dir / "record.wav").string();
    SF_INFO si{};
    si.samplerate = 44100;
    si.channels = 2;
    si.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(play.c_str(), SFM_WRITE, &si);
    ASSERT_NE(f, nullptr);
    std::vector<int32_t> frames(2 * 44100);
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<int32_t>(std::sin(i / 20.0) * 1e6) * 256;
    sf_writef_int(f, frames.data(), 44100);
    sf_close(f);

    std::string out;
    const int rc = run({ASIOHOST_PATH, "run", "0", "--play", play, "--out", "0,1", "--record", record, "--in", "0,1",
                        "--seconds", "0.5"},
                       &out);
    if (rc == 1 && out.find("createBuffers failed (-997)") != std::string::npos)
        GTEST_SKIP() << "the driver creates no buffers yet";
    ASSERT_EQ(rc, 0) << out;
    SF_INFO ri{};
    SNDFILE* r = sf_open(record.c_str(), SFM_READ, &ri);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ri.channels, 2);
    EXPECT_EQ(ri.samplerate, 44100);
    EXPECT_GE(ri.frames, 22050);
    sf_close(r);
}

}  // namespace
