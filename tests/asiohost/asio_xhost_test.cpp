// This process as an ASIO host of the driver library against a machine
// that simhost serves in another: two ZX8 cards with ramp inputs, each
// recording what it plays, the driver package installed by pnputil and
// the library registered by asioreg. A host streams on both cards; a
// second host asking for the devices the first holds is asked the
// question and gives up while the first streams on; a host killed
// mid-stream leaves a machine on which a new host streams.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/program_run.h"
#include "../support/simhost_process.h"
#include "../support/test_child.h"
#include "host_settings.h"
#include "asiosdk/asio.h"
#include "asiosdk/registration.h"
#include "com/module.h"
#include "com/objbase.h"
#include "support/card_probe.h"
#include "support/stream_checks.h"
#include "tavrinzx8/asio_device.h"
#include "ui/dialog_script.h"
#include "win32/device.h"
#include "win32/registry.h"
#include "win32/synch.h"
#include "win32/time.h"
#include "base/build_paths.h"

namespace {

using streamcheck::Seen;
using testprog::run;

constexpr char16_t kAsioPath[] = u"\\\\.\\tavrinzx8Asio000";

int32_t ramp(uint64_t frame) { return cardprobe::ramp_sample(0, frame); }

// Output channel 1 of a card's recording (24-bit samples).
std::vector<int32_t> recorded_output_1(const std::filesystem::path& file) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<int32_t> frames(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_int(f, frames.data(), info.frames);
    sf_close(f);
    std::vector<int32_t> out;
    if (info.channels < 2) return out;
    for (size_t i = 1; i < frames.size(); i += info.channels) out.push_back(frames[i] / 256);
    return out;
}

// The ids of the first two input and the first two output devices, as the
// device table lists them (the first card's channels 0 to 3).
std::vector<uint32_t> first_two_devices() {
    std::vector<uint32_t> ids;
    HANDLE h = CreateFileW(kAsioPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ids;
    uint64_t client = 0;
    DWORD got = 0;
    if (DeviceIoControl(h, AsioFunctionCode(IOCTL_ASIO_OPEN, false, true), nullptr, 0, &client, 8, &got, nullptr)) {
        ASIO_MAP_DEVICE_TABLE_INPUT map{client, 1};
        uint64_t address = 0;
        if (DeviceIoControl(h, AsioFunctionCode(IOCTL_ASIO_MAP_DEVICE_TABLE, true, true), &map, sizeof map, &address,
                            8, &got, nullptr) &&
            address) {
            const auto* head = reinterpret_cast<const ASIO_DEVICE_TABLE*>(address);
            const auto* in = reinterpret_cast<const ASIO_DEVICE_ENTRY*>(head->InputDevices);
            const auto* out = reinterpret_cast<const ASIO_DEVICE_ENTRY*>(head->OutputDevices);
            if (head->NumInputDevices >= 2 && head->NumOutputDevices >= 2)
                ids = {in[0].DeviceId, in[1].DeviceId, out[0].DeviceId, out[1].DeviceId};
        }
        DeviceIoControl(h, AsioFunctionCode(IOCTL_ASIO_CLOSE, true, false), &client, 8, nullptr, 0, &got, nullptr);
    }
    CloseHandle(h);
    return ids;
}

HRESULT can_unload() {
    HMODULE again = LoadLibraryA("C:\\Windows\\System32\\DVASIO11-64.dll");
    auto fn = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(again, "DllCanUnloadNow"));
    HRESULT hr = fn ? fn() : E_FAIL;
    FreeLibrary(again);
    return hr;
}

// The driver object as hosts create it: from the ASIO driver list.
IASIO* create_driver() {
    auto drivers = asiosdk::installed_drivers();
    if (drivers.size() != 1) return nullptr;
    IASIO* asio = nullptr;
    if (CoCreateInstance(drivers[0].clsid, nullptr, CLSCTX_INPROC_SERVER, drivers[0].clsid,
                         reinterpret_cast<void**>(&asio)) != S_OK)
        return nullptr;
    return asio;
}

// A host's stream: inputs 0 and n/2, outputs 1 and n/2 + 1 (with every
// device to choose from, one of each from each card), at the largest
// buffer size (up to 4096), for room on a loaded machine.
struct Host {
    IASIO* asio = nullptr;
    Seen seen;
    streamcheck::Current current{seen};
    std::vector<ASIOBufferInfo> infos;
    LONG size = 0;

    ~Host() { release(); }
    void release() {
        if (!asio) return;
        asio->stop();
        asio->disposeBuffers();
        asio->Release();
        asio = nullptr;
    }
    // Call with ASSERT_NO_FATAL_FAILURE.
    void open() {
        asio = create_driver();
        ASSERT_NE(asio, nullptr);
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    }
    // The devices of a killed host may still be closing (its pairs stay
    // held until its handles are run down): opens and creates the buffers,
    // trying for 20 s.
    void open_and_create_when_free() {
        ASIOError created = ASE_NotPresent;
        for (int i = 0; i < 200; ++i) {
            asio = create_driver();
            ASSERT_NE(asio, nullptr);
            if (asio->init(nullptr) == ASIOTrue) {
                created = create_buffers();
                if (created == ASE_OK || ::testing::Test::HasFailure()) return;
            }
            release();
            Sleep(100);
        }
        FAIL() << "no host could open the driver and create its buffers again: " << created;
    }
    void create() {
        ASSERT_EQ(create_buffers(), ASE_OK);
    }
    // The result of createBuffers; the channel and size queries fail the test.
    ASIOError create_buffers() {
        LONG in = 0, out = 0, mn = 0, mx = 0, pref = 0, gran = 0;
        EXPECT_EQ(asio->getChannels(&in, &out), ASE_OK);
        EXPECT_EQ(asio->getBufferSize(&mn, &mx, &pref, &gran), ASE_OK);
        EXPECT_GE(in, 4);
        EXPECT_GE(out, 4);
        if (in < 4 || out < 4) return ASE_NotPresent;
        size = pref;
        while (size * 2 <= std::min<LONG>(mx, 4096) && gran > 0 && (size * 2) % gran == 0) size *= 2;
        infos = {{ASIOTrue, 0, {}}, {ASIOTrue, in / 2, {}}, {ASIOFalse, 1, {}}, {ASIOFalse, out / 2 + 1, {}}};
        seen.expect_buffers(&infos, 2, size);
        const ASIOError created =
            asio->createBuffers(infos.data(), static_cast<LONG>(infos.size()), size, &streamcheck::kCallbacks);
        if (created != ASE_OK) return created;
        for (const auto& b : infos) {
            EXPECT_NE(b.buffers[0], nullptr);
            EXPECT_NE(b.buffers[1], nullptr);
        }
        return created;
    }
};

class AsioOtherProcess : public ::testing::Test {
protected:
    void SetUp() override {
        const char* root_env = std::getenv("ZX8_MACHINE");
        ASSERT_NE(root_env, nullptr) << "run through ctest: the test's own machine root";
        root = root_env;
        dir = root.parent_path();
        std::vector<std::string> args;
        for (int slot = 0; slot < 2; ++slot)
            args.insert(args.end(), {"--card", std::to_string(slot) + ":4780,inputs=ramp,record_outputs=2,record=" +
                                                   (dir / ("out" + std::to_string(slot) + ".wav")).string()});
        host = std::make_unique<Simhost>(args);
        ASSERT_TRUE(host->wait_for("simhost: serving")) << host->output();
        for (const char* inf : {"tavrinzx8.inf", "tavrinzx8_ext.inf", "tavrinzx8_comp.inf"})
            ASSERT_EQ(run({base::build_path("PNPUTIL_PATH"), "/add-driver",
                           base::build_file("PACKAGE_DIR", inf).string(), "/install"}),
                      0)
                << inf;
        ASSERT_EQ(run({base::build_path("ASIOREG_PATH"), "install", base::build_path("DVASIO11_PATH")}), 0);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override {
        CoFreeUnusedLibraries();
        EXPECT_EQ(GetModuleHandleA("DVASIO11-64"), nullptr) << "every object released: the library unloads";
        CoUninitialize();
        if (host) {
            const int rc = host->stop();
            host->wait_for(std::string(1, '\0'));  // the rest of its output, for the report
            EXPECT_EQ(rc, 0) << host->output();
        }
    }

    std::filesystem::path root, dir;
    std::unique_ptr<Simhost> host;
};

// A host late by a buffer on a loaded machine misses it (its input is
// overwritten, its output comes after the card played the half), so the
// host streams three runs of its own outputs, each checked whole, and one
// of them must be clean; every run keeps the order of its callbacks.
TEST_F(AsioOtherProcess, AHostStreamsOnTwoCardsFromInitToRelease) {
    ui::DialogScript no_questions;
    Host h;
    ASSERT_NO_FATAL_FAILURE(h.open());
    ASSERT_NO_FATAL_FAILURE(h.create());
    struct Run {
        int32_t first;
        size_t count;
        std::string problems;
    };
    std::vector<Run> runs;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int32_t first = 1 + attempt * (1 << 20);
        h.seen.reset(first);
        ASSERT_EQ(h.asio->start(), ASE_OK);
        ASSERT_TRUE(h.seen.wait_for(24)) << "callbacks: " << h.seen.count();
        ASSERT_EQ(h.asio->stop(), ASE_OK);
        const size_t count = h.seen.count();
        Sleep(200);
        EXPECT_EQ(h.seen.count(), count) << "nothing is called after stop";
        EXPECT_EQ(streamcheck::RisingProblems(h.seen), "");
        std::string problems = streamcheck::SwitchProblems(h.seen);
        for (int k = 0; k < 2; ++k)
            problems += streamcheck::RampProblems(h.seen.inputs[k], h.size, ramp, " input " + std::to_string(k));
        runs.push_back({first, count, problems});
    }
    EXPECT_EQ(h.asio->disposeBuffers(), ASE_OK);
    EXPECT_EQ(can_unload(), S_FALSE) << "an object lives";
    EXPECT_EQ(h.asio->Release(), 0u);
    h.asio = nullptr;
    EXPECT_EQ(can_unload(), S_OK);

    // The cards' recordings end with the machine: each run's samples at
    // output 1 of both cards.
    EXPECT_EQ(host->stop(), 0) << host->output();
    std::vector<int32_t> played[2];
    for (int c = 0; c < 2; ++c) played[c] = recorded_output_1(dir / ("out" + std::to_string(c) + ".wav"));
    std::string all;
    bool clean = false;
    for (size_t r = 0; r < runs.size(); ++r) {
        for (int c = 0; c < 2; ++c)
            runs[r].problems += streamcheck::PlayedProblems(played[c], runs[r].count, h.size, runs[r].first,
                                                            " card " + std::to_string(c));
        clean = clean || runs[r].problems.empty();
        all += "run " + std::to_string(r) + ":" + runs[r].problems + "\n";
    }
    EXPECT_TRUE(clean) << all;
}

// What hosts do to a driver, and misdo, each on a host of its own made
// through the class factory: the buffers are views of the cards' memory in
// this process, so a callback that wrote into disposed buffers would fault.
TEST_F(AsioOtherProcess, HostsThatStopSlowlyDisposeWhileRunningOrAskTwiceGetSoundAnswers) {
    ui::DialogScript no_questions;
    struct Case {
        const char* what;
        std::function<void(Host&)> run;
    };
    const Case cases[] = {
        {"a callback slower than any stop waits, then stop, then dispose",
         [](Host& h) {
             h.seen.latch = CreateEventW(nullptr, TRUE, FALSE, nullptr);
             ASSERT_EQ(h.asio->start(), ASE_OK);
             for (int i = 0; i < 2000 && !h.seen.inside; ++i) Sleep(5);
             ASSERT_TRUE(h.seen.inside) << "a callback is held";
             std::thread release([&] {
                 Sleep(600);
                 SetEvent(h.seen.latch);
             });
             const DWORD before = GetTickCount();
             EXPECT_EQ(h.asio->stop(), ASE_OK);
             EXPECT_EQ(h.seen.inside, 0) << "stop returned while the callback ran";
             EXPECT_GE(GetTickCount() - before, 500u);
             EXPECT_EQ(h.asio->disposeBuffers(), ASE_OK);
             release.join();
             const size_t count = h.seen.count();
             Sleep(200);
             EXPECT_EQ(h.seen.count(), count) << "no callback after the dispose";
         }},
        {"a stop from inside the callback ends the stream",
         [](Host& h) {
             ASSERT_EQ(h.asio->start(), ASE_OK);
             ASSERT_TRUE(h.seen.wait_for(4));
             h.seen.stop_inside = h.asio;
             for (int i = 0; i < 2000 && h.seen.stop_inside_result == Seen::kNoAnswer; ++i) Sleep(5);
             ASSERT_EQ(h.seen.stop_inside, nullptr) << "no callback took the stop";
             EXPECT_EQ(h.seen.stop_inside_result, ASE_OK);
             Sleep(50);
             const size_t count = h.seen.count();
             Sleep(300);
             EXPECT_EQ(h.seen.count(), count) << "callbacks go on after the stop";
             EXPECT_EQ(h.asio->stop(), ASE_InvalidMode) << "stopped";
             ASIOSamples position{};
             ASIOTimeStamp stamp{};
             EXPECT_EQ(h.asio->getSamplePosition(&position, &stamp), ASE_SPNotAdvancing);
             ASSERT_EQ(h.asio->start(), ASE_OK) << "and it starts again";
             EXPECT_TRUE(h.seen.wait_for(count + 4));
             EXPECT_EQ(h.asio->getSamplePosition(&position, &stamp), ASE_OK) << "running";
             EXPECT_EQ(h.asio->stop(), ASE_OK);
             EXPECT_EQ(h.asio->getSamplePosition(&position, &stamp), ASE_SPNotAdvancing) << "after stop";
         }},
        {"a dispose while running stops first, and buffers are made again",
         [](Host& h) {
             ASSERT_EQ(h.asio->start(), ASE_OK);
             ASSERT_TRUE(h.seen.wait_for(4));
             EXPECT_EQ(h.asio->disposeBuffers(), ASE_OK);
             const size_t count = h.seen.count();
             Sleep(300);
             EXPECT_EQ(h.seen.count(), count) << "callbacks go on after the dispose";
             EXPECT_EQ(h.asio->stop(), ASE_InvalidMode);
             ASSERT_NO_FATAL_FAILURE(h.create());
             h.seen.reset(1);
             ASSERT_EQ(h.asio->start(), ASE_OK);
             EXPECT_TRUE(h.seen.wait_for(4)) << "the new buffers stream";
             EXPECT_EQ(h.asio->stop(), ASE_OK);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Host h;
        ASSERT_NO_FATAL_FAILURE(h.open());
        ASSERT_NO_FATAL_FAILURE(h.create());
        c.run(h);
        h.release();
    }
}

// Before any buffers: a second init is refused with a text, and the
// latencies are those of the buffer size the driver gives.
TEST_F(AsioOtherProcess, ASecondInitIsRefusedWithATextAndLatenciesComeBeforeTheBuffers) {
    ui::DialogScript no_questions;
    Host h;
    ASSERT_NO_FATAL_FAILURE(h.open());
    EXPECT_EQ(h.asio->init(nullptr), ASIOFalse);
    char text[124] = {};
    h.asio->getErrorMessage(text);
    EXPECT_STREQ(text, "Init: The driver is already initialised.");
    LONG mn = 0, mx = 0, pref = 0, gran = 0, in = 0, out = 0;
    ASSERT_EQ(h.asio->getBufferSize(&mn, &mx, &pref, &gran), ASE_OK);
    ASSERT_EQ(h.asio->getLatencies(&in, &out), ASE_OK);
    EXPECT_GE(in, pref);
    EXPECT_GE(out, pref);
    ASSERT_NO_FATAL_FAILURE(h.create());
    LONG in2 = 0, out2 = 0;
    ASSERT_EQ(h.asio->getLatencies(&in2, &out2), ASE_OK);
    EXPECT_EQ(in2 - h.size, in - pref) << "the same extra latency for the created size";
    EXPECT_EQ(out2 - h.size, out - pref);
    h.release();
}

// The selected pairs decide the rates: every rate of the cards' table is
// accepted, a rate their clocks cannot run is refused, and the rate
// reported is the one the cards run.
TEST_F(AsioOtherProcess, CanSampleRateAnswersForTheSelectedPairs) {
    ui::DialogScript no_questions;
    Host h;
    ASSERT_NO_FATAL_FAILURE(h.open());
    ASSERT_NO_FATAL_FAILURE(h.create());
    ASIOSampleRate running = 0;
    ASSERT_EQ(h.asio->getSampleRate(&running), ASE_OK);
    const struct {
        double rate;
        ASIOError answer;
    } rates[] = {{32000, ASE_OK},  {44100, ASE_OK},  {48000, ASE_OK},      {88200, ASE_OK},      {96000, ASE_OK},
                 {176400, ASE_OK}, {192000, ASE_OK}, {22050, ASE_NoClock}, {200000, ASE_NoClock}};
    for (const auto& r : rates) {
        EXPECT_EQ(h.asio->canSampleRate(r.rate), r.answer) << r.rate;
        if (r.answer == ASE_NoClock) {
            EXPECT_EQ(h.asio->setSampleRate(r.rate), ASE_NoClock) << r.rate;
            ASIOSampleRate now = 0;
            ASSERT_EQ(h.asio->getSampleRate(&now), ASE_OK);
            EXPECT_EQ(now, running) << "after a refused " << r.rate;
        }
    }
    h.release();
}

// A card pulled out while a host streams on it and on another card: what
// the host sees, and how soon. The callbacks end within a few buffer
// periods, the host gets a reset request, and stop, dispose and release
// answer at once and leave nothing behind.
TEST_F(AsioOtherProcess, ACardPulledWhileStreamingEndsTheCallbacksAndAsksTheHostToReset) {
    ui::DialogScript no_questions;
    Host h;
    ASSERT_NO_FATAL_FAILURE(h.open());
    ASSERT_NO_FATAL_FAILURE(h.create());
    ASIOSampleRate rate = 0;
    ASSERT_EQ(h.asio->getSampleRate(&rate), ASE_OK);
    const double period_ms = h.size * 1000.0 / rate;
    ASSERT_EQ(h.asio->start(), ASE_OK);
    ASSERT_TRUE(h.seen.wait_for(6));
    std::string out;
    const DWORD pulled = GetTickCount();
    ASSERT_EQ(run({base::build_path("SIMCTL_PATH"), "pull", "1"}, &out), 0) << out;
    // Within a few buffer periods (and some room for a loaded machine) the
    // host knows.
    const DWORD limit = static_cast<DWORD>(8 * period_ms) + 1000;
    while (h.seen.reset_requests == 0 && GetTickCount() - pulled < limit) Sleep(5);
    const DWORD told = GetTickCount() - pulled;
    EXPECT_EQ(h.seen.reset_requests, 1) << "no reset request " << told << " ms after the pull";
    const size_t count = h.seen.count();
    Sleep(static_cast<DWORD>(3 * period_ms) + 100);
    EXPECT_EQ(h.seen.count(), count) << "callbacks after the reset request";
    const DWORD before = GetTickCount();
    EXPECT_EQ(h.asio->stop(), ASE_OK);
    EXPECT_EQ(h.asio->disposeBuffers(), ASE_OK);
    EXPECT_EQ(h.asio->Release(), 0u);
    h.asio = nullptr;
    EXPECT_LT(GetTickCount() - before, 1000u) << "the host is not held";
    std::printf("the host was told %lu ms after the pull (buffer period %.1f ms), after %zu callbacks\n",
                static_cast<unsigned long>(told), period_ms, count);
}

// The child side: a second host with the same fixed devices as the first.
TEST(AsioOtherProcessChild, DISABLED_SecondHostGivesUp) {
    if (!std::getenv("ZX_TEST_CHILD")) GTEST_SKIP() << "run by the fixed-devices test";
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    {
        ui::DialogScript script;
        ui::ScriptedDialogs::Match question;
        question.caption = L"Dravik ASIO: Tavrin ZX8";
        question.text_contains = L"another app that's using MME or DirectSound";
        question.buttons = std::vector<int>{IDYES, IDNO};
        script.expect(question, {IDNO, {}});
        IASIO* asio = create_driver();
        ASSERT_NE(asio, nullptr);
        EXPECT_EQ(asio->init(nullptr), ASIOFalse);
        char text[124] = {};
        asio->getErrorMessage(text);
        EXPECT_STREQ(text,
                     "Could not open all ASIO devices. Some are already in use.\nEnd the using programs, disable "
                     "sampler midi ports and try again.");
        EXPECT_EQ(asio->Release(), 0u);
        const auto shown = script.shown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0].text.find(L"(00000964 - another app"), std::wstring::npos) << "the code 2404";
    }
    CoFreeUnusedLibraries();
    CoUninitialize();
    std::printf("gave up\n");
    std::fflush(stdout);
}

TEST_F(AsioOtherProcess, ASecondHostForTheSameFixedDevicesIsAskedAndGivesUpWhileTheFirstStreams) {
    const std::vector<uint32_t> ids = first_two_devices();
    ASSERT_EQ(ids.size(), 4u);
    ASSERT_NO_FATAL_FAILURE(host_settings::Write(host_settings::ThisProgram(), ids, 0));
    ui::DialogScript no_questions;
    Host h;
    ASSERT_NO_FATAL_FAILURE(h.open());
    ASSERT_NO_FATAL_FAILURE(h.create());
    ASSERT_EQ(h.asio->start(), ASE_OK);
    ASSERT_TRUE(h.seen.wait_for(10));
    {
        testchild::Child second("AsioOtherProcessChild.DISABLED_SecondHostGivesUp", root);
        ASSERT_TRUE(second.wait_line("gave up")) << second.output();
        EXPECT_EQ(second.wait_exit(), 0) << second.output();
    }
    const size_t after = h.seen.count();
    ASSERT_TRUE(h.seen.wait_for(after + 20)) << "the first host's callbacks stopped at " << after;
    ASSERT_EQ(h.asio->stop(), ASE_OK);
    EXPECT_EQ(streamcheck::RisingProblems(h.seen), "");
    h.release();
}

// The child side: a host streaming until it is killed.
TEST(AsioOtherProcessChild, DISABLED_StreamUntilKilled) {
    if (!std::getenv("ZX_TEST_CHILD")) GTEST_SKIP() << "run by the killed-host test";
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ui::DialogScript no_questions;
    static Host h;  // never released: the process is killed
    ASSERT_NO_FATAL_FAILURE(h.open());
    ASSERT_NO_FATAL_FAILURE(h.create());
    ASSERT_EQ(h.asio->start(), ASE_OK);
    ASSERT_TRUE(h.seen.wait_for(10));
    std::printf("streaming\n");
    std::fflush(stdout);
    Sleep(60000);  // killed long before
}

TEST_F(AsioOtherProcess, AHostKilledMidStreamLeavesAMachineOnWhichANewHostStreams) {
    {
        testchild::Child first("AsioOtherProcessChild.DISABLED_StreamUntilKilled", root);
        ASSERT_TRUE(first.wait_line("streaming")) << first.output();
        first.kill_now();
    }
    ui::DialogScript no_questions;
    Host h;
    ASSERT_NO_FATAL_FAILURE(h.open_and_create_when_free());
    ASSERT_EQ(h.asio->start(), ASE_OK);
    ASSERT_TRUE(h.seen.wait_for(20)) << "callbacks: " << h.seen.count();
    ASSERT_EQ(h.asio->stop(), ASE_OK);
    EXPECT_EQ(streamcheck::RisingProblems(h.seen), "");
    h.release();
}

}  // namespace
