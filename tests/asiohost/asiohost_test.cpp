// asiohost, a program of its own, against a running simhost on which the
// driver package is installed and the ASIO driver registered by asioreg:
// it finds the driver in the registry, opens it through its class id and
// reads what the driver offers; then it plays and records.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../support/program_run.h"
#include "../support/simhost_process.h"
#include "host_settings.h"
#include "tavrinzx8/card_config.h"
#include "tavrinzx8/coreif.h"
#include "testmachine/interfaces.h"
#include "win32/device.h"
#include "base/build_paths.h"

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
            ASSERT_EQ(run({base::build_path("PNPUTIL_PATH"), "/add-driver",
                           base::build_file("PACKAGE_DIR", inf).string(), "/install"}),
                      0)
                << inf;
        ASSERT_EQ(run({base::build_path("ASIOREG_PATH"), "install", base::build_path("DVASIO11_PATH")}), 0);
        dir = std::filesystem::path(root).parent_path();
    }
    void TearDown() override { EXPECT_EQ(host->stop(), 0) << host->output(); }

    std::unique_ptr<Simhost> host;
    std::filesystem::path dir;
};

TEST_F(AsioHostProgram, ListsTheRegisteredDriverAndPrintsWhatItOffers) {
    std::string out;
    ASSERT_EQ(run({base::build_path("ASIOHOST_PATH"), "list"}, &out), 0) << out;
    EXPECT_NE(out.find("0: Tavrin ZX8 (Tavrin ZX8 ASIO)"), std::string::npos) << out;

    ASSERT_EQ(run({base::build_path("ASIOHOST_PATH"), "info", "Tavrin ZX8"}, &out), 0) << out;
    for (const char* line : {"driver: Tavrin ZX8, version 2", "in  0: DAW In 1", "out 0: DAW Out 1", "buffer size: min ",
                             "sample rate: ", "rates: ", "latencies: ", "clock 0: "})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // Before any buffers the latencies are those of the preferred size.
    long preferred = 0, in_latency = 0, out_latency = 0;
    const size_t sizes = out.find("preferred "), latencies = out.find("latencies: ");
    ASSERT_TRUE(sizes != std::string::npos && latencies != std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + sizes, "preferred %ld", &preferred), 1) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + latencies, "latencies: input %ld, output %ld", &in_latency, &out_latency), 2);
    EXPECT_GT(preferred, 0);
    EXPECT_GE(in_latency, preferred) << out;
    EXPECT_GE(out_latency, preferred) << out;

    EXPECT_EQ(run({base::build_path("ASIOHOST_PATH"), "info", "No Such Driver"}, &out), 1);
    EXPECT_NE(out.find("asiohost: no driver No Such Driver"), std::string::npos) << out;
    EXPECT_EQ(run({base::build_path("ASIOHOST_PATH"), "run", "0", "--play", "x.wav"}, &out), 2)
        << "no outputs named: the usage";
}

// pnputil's failures carry the system's text beside the error number.
TEST_F(AsioHostProgram, PnputilPrintsTheSystemsTextBesideTheErrorNumber) {
    std::string out;
    EXPECT_EQ(run({base::build_path("PNPUTIL_PATH"), "/delete-driver", "oem99.inf"}, &out), 2) << out;
    EXPECT_NE(out.find("Failed to delete driver package: The system cannot find the file specified. (2)"),
              std::string::npos)
        << out;
}

// A second of a 44.1 kHz sine in a WAV file of `channels` channels.
void WriteSine(const std::string& file, int channels) {
    SF_INFO si{};
    si.samplerate = 44100;
    si.channels = channels;
    si.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &si);
    ASSERT_NE(f, nullptr);
    std::vector<int32_t> frames(static_cast<size_t>(channels) * 44100);
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<int32_t>(std::sin(i / 20.0) * 1e6) * 256;
    sf_writef_int(f, frames.data(), 44100);
    sf_close(f);
}

// Plays a WAV file through two outputs and records two inputs for the same
// time with the buffer size asked for; the recording holds that many
// frames. A run with a late or missed switch fails: one of three runs on a
// loaded machine must be clean.
TEST_F(AsioHostProgram, PlaysAFileAndRecordsForTheGivenTime) {
    const std::string play = (dir / "play.wav").string();
    const std::string record = (dir / "record.wav").string();
    ASSERT_NO_FATAL_FAILURE(WriteSine(play, 2));

    std::string out, all;
    int rc = -1;
    for (int i = 0; i < 3 && rc != 0; ++i) {
        rc = run({base::build_path("ASIOHOST_PATH"), "run", "0", "--play", play, "--out", "0,1", "--record", record,
                  "--in", "0,1", "--seconds", "0.5", "--buffer", "2048"},
                 &out);
        all += out;
    }
    ASSERT_EQ(rc, 0) << all;
    EXPECT_NE(out.find("latencies: input 2048, output 2048"), std::string::npos) << out;
    EXPECT_NE(out.find("buffer switches: "), std::string::npos) << out;
    EXPECT_NE(out.find(", late 0, missed 0"), std::string::npos) << out;
    SF_INFO ri{};
    SNDFILE* r = sf_open(record.c_str(), SFM_READ, &ri);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ri.channels, 2);
    EXPECT_EQ(ri.samplerate, 44100);
    EXPECT_GE(ri.frames, 22050);
    sf_close(r);
}

// What asiohost refuses before it streams: nothing is played and no
// recording is left behind.
TEST_F(AsioHostProgram, RefusesBeforeStreamingWhatCannotRun) {
    const std::string mono = (dir / "mono.wav").string();
    ASSERT_NO_FATAL_FAILURE(WriteSine(mono, 1));
    const std::string record = (dir / "record.wav").string();
    const struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"a play file of another channel count", {"--play", mono, "--out", "0,1"}, "has 1 channels, --out names 2"},
        {"a recording that cannot be written", {"--record", (dir / "no" / "such" / "x.wav").string(), "--in", "0"},
         "cannot write "},
        {"a buffer size the driver does not take", {"--record", record, "--in", "0", "--buffer", "3"},
         "the driver takes buffers of "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {base::build_path("ASIOHOST_PATH"), "run", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out;
        EXPECT_EQ(run(args, &out), 1) << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_EQ(out.find("buffer switches"), std::string::npos) << "it streamed:\n" << out;
        EXPECT_FALSE(std::filesystem::exists(record));
    }
}

// asiohost held still by a signal while it streams: the driver skips the
// switches it has no read for and the ones delivered come late; the run
// counts them and fails.
TEST_F(AsioHostProgram, ARunWithLateOrMissedSwitchesReportsThemAndFails) {
    const std::string log = (dir / "asiohost.out").string();
    std::vector<std::string> args = {base::build_path("ASIOHOST_PATH"),
                                     "run",
                                     "0",
                                     "--record",
                                     (dir / "r.wav").string(),
                                     "--in",
                                     "0",
                                     "--seconds",
                                     "2",
                                     "--buffer",
                                     "256"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    const auto output = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (int i = 0; i < 1000 && output().find("latencies: ") == std::string::npos; ++i) usleep(10000);
    usleep(200000);
    kill(pid, SIGSTOP);
    usleep(500000);
    kill(pid, SIGCONT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string out = output();
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    long switches = 0, late = 0, missed = 0;
    const size_t at = out.find("buffer switches: ");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "buffer switches: %ld, late %ld, missed %ld", &switches, &late, &missed), 3)
        << out;
    EXPECT_GT(missed, 0) << out;
    EXPECT_GT(late, 0) << out;
    EXPECT_NE(out.find("buffer switches came late"), std::string::npos) << out;
}

// The played words in place of the inputs (the card's DMA loopback), set
// on every ZX8 through its core-interface request. Call with
// ASSERT_NO_FATAL_FAILURE.
void LoopBackEveryZx8() {
    int cards = 0;
    for (HANDLE h : testmachine::open_interfaces(GUID_DEVINTERFACE_COREIF, u"DEV_4780")) {
        ++cards;
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const int32_t id = COREIF_REQ_PCI_CONFIG;
        uint8_t reply[8 + sizeof(TPciCfg)] = {};
        DWORD got = 0;
        EXPECT_TRUE(DeviceIoControl(h, IOCTL_COREIF_GET, const_cast<int32_t*>(&id), 4, reply, sizeof reply, &got,
                                    nullptr))
            << GetLastError();
        int32_t result = 0;
        std::memcpy(&result, reply, 4);
        EXPECT_EQ(result, COREIF_RES_OK) << "get";
        TPciCfg cfg{};
        std::memcpy(&cfg, reply + 8, sizeof cfg);
        cfg.DmaLoopback = 1;
        uint8_t request[4 + sizeof(TPciCfg)];
        std::memcpy(request, &id, 4);
        std::memcpy(request + 4, &cfg, sizeof cfg);
        EXPECT_TRUE(DeviceIoControl(h, IOCTL_COREIF_SET, request, sizeof request, reply, sizeof reply, &got, nullptr))
            << GetLastError();
        std::memcpy(&result, reply, 4);
        EXPECT_EQ(result, COREIF_RES_OK) << "set";
        CloseHandle(h);
    }
    EXPECT_GT(cards, 0) << "no ZX8's core interface";
}

// With the card's loopback on, asiohost records what it plays: the
// recording is the played file sample for sample, delayed by the input and
// output latencies asiohost reports, silence before and after it. The
// driver's buffer size for asiohost comes from its settings: the largest,
// for room on a loaded machine.
TEST_F(AsioHostProgram, RecordsItsOwnPlayingThroughTheCardsLoopbackAfterTheLatency) {
    ASSERT_NO_FATAL_FAILURE(host_settings::Write(base::build_path("ASIOHOST_PATH"), {}, 2048));
    ASSERT_NO_FATAL_FAILURE(LoopBackEveryZx8());
    const std::string play = (dir / "play.wav").string();
    const std::string record = (dir / "record.wav").string();
    constexpr sf_count_t kFrames = 30000;
    std::vector<int32_t> played(2 * kFrames);
    for (sf_count_t i = 0; i < kFrames; ++i) {
        played[2 * i] = static_cast<int32_t>(std::lround(std::sin(i / 20.0) * 4e6)) * 256;
        played[2 * i + 1] = static_cast<int32_t>((i * 37) % 8000000 - 4000000) * 256;
    }
    SF_INFO si{};
    si.samplerate = 44100;
    si.channels = 2;
    si.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(play.c_str(), SFM_WRITE, &si);
    ASSERT_NE(f, nullptr);
    sf_writef_int(f, played.data(), kFrames);
    sf_close(f);

    // One run: what was wrong with its recording (empty: nothing).
    const auto attempt = [&]() -> std::string {
        std::string out;
        const int rc = run({base::build_path("ASIOHOST_PATH"), "run", "0", "--play", play, "--out", "0,1", "--record",
                            record, "--in", "0,1", "--seconds", "1.2"},
                           &out);
        if (rc != 0) return "asiohost ended with " + std::to_string(rc) + ":\n" + out;
        long in_latency = -1, out_latency = -1;
        const size_t at = out.find("latencies: input ");
        if (at == std::string::npos ||
            std::sscanf(out.c_str() + at, "latencies: input %ld, output %ld", &in_latency, &out_latency) != 2)
            return "no latencies reported:\n" + out;
        if (in_latency != 2048 || out_latency != 2048) return "not the settings' buffer size:\n" + out;
        const sf_count_t latency = in_latency + out_latency;
        SF_INFO ri{};
        SNDFILE* r = sf_open(record.c_str(), SFM_READ, &ri);
        if (!r) return "no recording";
        std::vector<int32_t> recorded(static_cast<size_t>(2 * ri.frames));
        sf_readf_int(r, recorded.data(), ri.frames);
        sf_close(r);
        if (ri.channels != 2 || ri.frames < latency + kFrames) return "the recording is short";
        for (sf_count_t k = 0; k < ri.frames; ++k)
            for (int c = 0; c < 2; ++c) {
                const sf_count_t from = k - latency;
                const int32_t want = from >= 0 && from < kFrames ? played[static_cast<size_t>(2 * from + c)] : 0;
                if (recorded[static_cast<size_t>(2 * k + c)] != want)
                    return "frame " + std::to_string(k) + ", channel " + std::to_string(c) + ": " +
                           std::to_string(recorded[static_cast<size_t>(2 * k + c)]) + ", not " + std::to_string(want);
            }
        return {};
    };
    // A host late by a buffer on a loaded machine misses it: three runs,
    // one of which must come back whole.
    std::string problems;
    bool clean = false;
    for (int i = 0; i < 3 && !clean; ++i) {
        const std::string p = attempt();
        clean = p.empty();
        problems += "run " + std::to_string(i) + ": " + p + "\n";
    }
    EXPECT_TRUE(clean) << problems;
}

}  // namespace
