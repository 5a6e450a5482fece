// Streaming through the library on a machine of two cards, in this
// process: a host's buffers drawn from both cards, its callbacks, its
// samples at the cards' outputs and the cards' inputs in its buffers.
//
// Until the driver streams (buffer creation, start and the buffer-switch
// messages) these skip at buffer creation; see kDriverStreams.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "asiosdk/asio.h"
#include "asiosdk/registration.h"
#include "com/module.h"
#include "com/objbase.h"
#include "machine/host_priority.h"
#include "support/card_probe.h"
#include "support/installed_driver.h"
#include "support/stream_checks.h"
#include "testmachine/machine.h"
#include "ui/dialog_script.h"
#include "win32/folders.h"
#include "win32/synch.h"
#include "win32/time.h"
#include "win32/wait.h"

namespace {

using installed_driver::kClsid;

// Set when the driver's streaming half is merged: then no test skips.
constexpr bool kDriverStreams = true;

using streamcheck::Seen;

class AsioStreaming : public ::testing::Test {
protected:
    void SetUp() override {
        cards[0] = m.plug_card(0, 0x4780);
        cards[1] = m.plug_card(1, 0x4780);
        ASSERT_TRUE(cards[0] && cards[1]);
        for (auto& c : cards) cardprobe::set_ramp_inputs(*c);
        ASSERT_NO_FATAL_FAILURE(installed_driver::Install());
    }
    void TearDown() override {
        installed_driver::Uninstall();
        EXPECT_EQ(m.shutdown(), "");
    }

    // Two inputs and two outputs, one of each from each card.
    void create(IASIO* asio) {
        LONG in = 0, out = 0, mn = 0, mx = 0, gran = 0;
        ASSERT_EQ(asio->getChannels(&in, &out), ASE_OK);
        ASSERT_EQ(asio->getBufferSize(&mn, &mx, &size, &gran), ASE_OK);
        per_card_in = in / 2;
        per_card_out = out / 2;
        infos = {{ASIOTrue, 0, {}}, {ASIOTrue, per_card_in, {}}, {ASIOFalse, 1, {}}, {ASIOFalse, per_card_out + 1, {}}};
        seen.expect_buffers(&infos, 2, size);
        const ASIOError created = asio->createBuffers(infos.data(), static_cast<LONG>(infos.size()), size, &callbacks);
        if (!kDriverStreams && created == ASE_InvalidMode) GTEST_SKIP() << "the driver creates no buffers yet";
        ASSERT_EQ(created, ASE_OK);
        for (const auto& b : infos) {
            ASSERT_NE(b.buffers[0], nullptr);
            ASSERT_NE(b.buffers[1], nullptr);
            ASSERT_NE(b.buffers[0], b.buffers[1]);
        }
    }

    testmachine::Machine m;
    std::shared_ptr<simcard::Card> cards[2];
    Seen seen;
    streamcheck::Current current{seen};
    ASIOCallbacks callbacks = streamcheck::kCallbacks;
    std::vector<ASIOBufferInfo> infos;
    LONG size = 0, per_card_in = 0, per_card_out = 0;
};

TEST_F(AsioStreaming, TwoCardsInStepFromStartToRelease) {
    ui::DialogScript no_questions;
    IASIO* asio = installed_driver::Open();
    ASSERT_NE(asio, nullptr);
    installed_driver::Release guard{asio};
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    create(asio);
    if (IsSkipped()) return;
    const uint64_t marks[2] = {cardprobe::output_mark(*cards[0], 1), cardprobe::output_mark(*cards[1], 1)};
    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_TRUE(seen.wait_for(12, 10000));
    ASSERT_EQ(asio->stop(), ASE_OK);
    const size_t count = seen.count();
    Sleep(100);
    EXPECT_EQ(seen.count(), count) << "nothing is called after stop";
    EXPECT_EQ(streamcheck::SwitchProblems(seen), "");
    // The host's output at both cards' outputs: 1, 2, 3, ... in one piece.
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(streamcheck::PlayedProblems(cardprobe::output_since(*cards[c], 1, marks[c]), count, size, 1,
                                              "card " + std::to_string(c)),
                  "");
    // Each card's ramp input, frame after frame, in the host's buffers.
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(streamcheck::RampProblems(seen.inputs[k], size,
                                            [](uint64_t f) { return cardprobe::ramp_sample(0, f); },
                                            "input " + std::to_string(k)),
                  "");
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    guard.asio = nullptr;
    EXPECT_EQ(asio->Release(), 0u);
}

// The buffer-switch thread while running: time-critical from the library,
// then the init request's 31 from the driver's start; idle after the stop.
// Read back from the host's scheduler.
TEST_F(AsioStreaming, TheSwitchThreadRunsAboveNormalWorkWhileRunningAndIdleAfter) {
    namespace prio = machine::priority;
    if (!prio::realtime_allowed()) GTEST_SKIP() << "the host allows no real-time class here";
    ui::DialogScript no_questions;
    IASIO* asio = installed_driver::Open();
    ASSERT_NE(asio, nullptr);
    installed_driver::Release guard{asio};
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    create(asio);
    if (IsSkipped()) return;
    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_TRUE(seen.wait_for(4, 10000));
    const int tid = seen.switch_tid.load();
    ASSERT_NE(tid, 0);
    EXPECT_EQ(prio::read(tid), prio::for_level(31));
    EXPECT_TRUE(prio::read(tid).realtime());
    ASSERT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(prio::read(tid), prio::for_level(prio::kLevelIdle));
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    guard.asio = nullptr;
    EXPECT_EQ(asio->Release(), 0u);
}

// A callback held on a latch far longer than a buffer: a stop from the
// host's thread returns only once the callback came back, so the buffers
// can be disposed at once; the object is stopped and starts again.
TEST_F(AsioStreaming, StopWaitsForASlowCallbackAndTheObjectStartsAgain) {
    ui::DialogScript no_questions;
    IASIO* asio = installed_driver::Open();
    ASSERT_NE(asio, nullptr);
    installed_driver::Release guard{asio};
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    create(asio);
    if (IsSkipped()) return;
    seen.latch = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(asio->start(), ASE_OK);
    for (int i = 0; i < 1000 && !seen.inside; ++i) Sleep(5);
    ASSERT_TRUE(seen.inside) << "a callback is held";
    std::thread release([&] {
        Sleep(400);
        SetEvent(seen.latch);
    });
    const DWORD before = GetTickCount();
    EXPECT_EQ(asio->stop(), ASE_OK);
    const DWORD waited = GetTickCount() - before;
    EXPECT_EQ(seen.inside, 0) << "stop returned while the callback ran";
    EXPECT_GE(waited, 300u);
    release.join();
    const size_t count = seen.count();
    Sleep(100);
    EXPECT_EQ(seen.count(), count) << "the held callback does not set the object running";
    EXPECT_EQ(asio->stop(), ASE_InvalidMode) << "stopped";
    EXPECT_EQ(asio->start(), ASE_OK) << "and it starts again";
    EXPECT_TRUE(seen.wait_for(count + 4, 10000));
    EXPECT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    guard.asio = nullptr;
    EXPECT_EQ(asio->Release(), 0u);
}

}  // namespace
