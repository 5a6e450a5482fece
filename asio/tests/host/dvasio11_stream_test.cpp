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
#include <vector>

#include "asiosdk/asio.h"
#include "asiosdk/registration.h"
#include "com/module.h"
#include "com/objbase.h"
#include "support/card_probe.h"
#include "support/installed_driver.h"
#include "testmachine/machine.h"
#include "ui/dialog_script.h"
#include "win32/folders.h"
#include "win32/synch.h"
#include "win32/wait.h"

namespace {

using installed_driver::kClsid;

// Set when the driver's streaming half is merged: then no test skips.
constexpr bool kDriverStreams = true;

uint64_t hilo(const ASIOSamples& s) { return (uint64_t{s.hi} << 32) | s.lo; }

// What the callbacks saw; they run on the driver object's thread.
struct Seen {
    std::mutex lock;
    std::vector<LONG> indexes;
    std::vector<uint64_t> positions;
    std::vector<ULONG> flags;
    std::vector<std::vector<int32_t>> inputs;  // per input buffer
    std::vector<ASIOBufferInfo>* infos = nullptr;
    size_t num_inputs = 0;
    LONG size = 0;
    int32_t next_out = 1;  // the outputs carry 1, 2, 3, ...
    HANDLE reached = nullptr;
    size_t wanted = 0;
    HANDLE latch = nullptr;  // a callback waits on it when set
    std::atomic<int> inside{0};
};
Seen* g_seen = nullptr;

ASIOTime* on_switch(ASIOTime* time, LONG index, ASIOBool) {
    Seen& s = *g_seen;
    s.inside = 1;
    if (s.latch) WaitForSingleObject(s.latch, INFINITE);
    {
        std::lock_guard g(s.lock);
        s.indexes.push_back(index);
        s.positions.push_back(hilo(time->timeInfo.samplePosition));
        s.flags.push_back(time->timeInfo.flags);
        auto& infos = *s.infos;
        for (size_t k = 0; k < infos.size(); ++k) {
            auto* b = static_cast<int32_t*>(infos[k].buffers[index]);
            if (k < s.num_inputs) {
                s.inputs[k].insert(s.inputs[k].end(), b, b + s.size);
            } else {
                for (LONG f = 0; f < s.size; ++f) b[f] = s.next_out + f;
            }
        }
        s.next_out += s.size;
        if (s.indexes.size() == s.wanted && s.reached) SetEvent(s.reached);
    }
    s.inside = 0;
    return time;
}
void on_switch_plain(LONG, ASIOBool) { ADD_FAILURE() << "the host takes time information"; }
LONG on_message(LONG selector, LONG, void*, double*) { return selector == kAsioSupportsTimeInfo ? 1 : 0; }

class AsioStreaming : public ::testing::Test {
protected:
    void SetUp() override {
        cards[0] = m.plug_card(0, 0x4780);
        cards[1] = m.plug_card(1, 0x4780);
        ASSERT_TRUE(cards[0] && cards[1]);
        for (auto& c : cards) cardprobe::set_ramp_inputs(*c);
        ASSERT_NO_FATAL_FAILURE(installed_driver::Install());
        g_seen = &seen;
        seen.reached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override {
        CloseHandle(seen.reached);
        if (seen.latch) CloseHandle(seen.latch);
        g_seen = nullptr;
        installed_driver::Uninstall();
        EXPECT_EQ(m.shutdown(), "");
    }

    // Releases the object whatever the test's end (a failed assertion too).
    struct Release {
        IASIO* asio;
        ~Release() {
            if (!asio) return;
            asio->stop();
            asio->disposeBuffers();
            asio->Release();
        }
    };

    IASIO* open() {
        auto drivers = asiosdk::installed_drivers();
        IASIO* asio = nullptr;
        if (drivers.size() == 1)
            CoCreateInstance(drivers[0].clsid, nullptr, CLSCTX_INPROC_SERVER, drivers[0].clsid,
                             reinterpret_cast<void**>(&asio));
        return asio;
    }

    // Two inputs and two outputs, one of each from each card.
    void create(IASIO* asio) {
        LONG in = 0, out = 0, mn = 0, mx = 0, gran = 0;
        ASSERT_EQ(asio->getChannels(&in, &out), ASE_OK);
        ASSERT_EQ(asio->getBufferSize(&mn, &mx, &size, &gran), ASE_OK);
        per_card_in = in / 2;
        per_card_out = out / 2;
        infos = {{ASIOTrue, 0, {}}, {ASIOTrue, per_card_in, {}}, {ASIOFalse, 1, {}}, {ASIOFalse, per_card_out + 1, {}}};
        seen.infos = &infos;
        seen.num_inputs = 2;
        seen.size = size;
        seen.inputs.assign(2, {});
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
    ASIOCallbacks callbacks{on_switch_plain, nullptr, on_message, on_switch};
    std::vector<ASIOBufferInfo> infos;
    LONG size = 0, per_card_in = 0, per_card_out = 0;
};

TEST_F(AsioStreaming, TwoCardsInStepFromStartToRelease) {
    ui::DialogScript no_questions;
    IASIO* asio = open();
    ASSERT_NE(asio, nullptr);
    Release guard{asio};
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    create(asio);
    if (IsSkipped()) return;
    const uint64_t marks[2] = {cardprobe::output_mark(*cards[0], 1), cardprobe::output_mark(*cards[1], 1)};
    seen.wanted = 12;
    ASSERT_EQ(asio->start(), ASE_OK);
    ASSERT_EQ(WaitForSingleObject(seen.reached, 10000), WAIT_OBJECT_0);
    ASSERT_EQ(asio->stop(), ASE_OK);
    size_t count;
    {
        std::lock_guard g(seen.lock);
        count = seen.indexes.size();
    }
    Sleep(100);
    std::lock_guard g(seen.lock);
    EXPECT_EQ(seen.indexes.size(), count) << "nothing is called after stop";
    ASSERT_GE(count, seen.wanted);
    for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(seen.indexes[i], seen.indexes[0] ^ static_cast<LONG>(i & 1)) << "the index alternates, " << i;
        EXPECT_EQ(seen.positions[i], seen.positions[0] + i * static_cast<uint64_t>(size)) << i;
        EXPECT_EQ(seen.flags[i] & 7u, 7u) << "time, position and rate valid";
    }
    // The host's output at both cards' outputs: 1, 2, 3, ... in one piece.
    for (int c = 0; c < 2; ++c) {
        const std::vector<int32_t> played = cardprobe::output_since(*cards[c], 1, marks[c]);
        auto first = std::find(played.begin(), played.end(), 1);
        ASSERT_NE(first, played.end()) << "card " << c;
        const size_t n = std::min<size_t>(played.end() - first, (count - 2) * size);
        for (size_t j = 0; j < n; ++j) ASSERT_EQ(first[j], static_cast<int32_t>(j + 1)) << "card " << c << " at " << j;
        EXPECT_GE(n, (count - 4) * static_cast<size_t>(size));
    }
    // Each card's ramp input, frame after frame, in the host's buffers.
    for (int k = 0; k < 2; ++k) {
        // Silence until the first block the card recorded reaches the host.
        const auto& all = seen.inputs[k];
        auto first = std::find_if(all.begin(), all.end(), [](int32_t v) { return v != 0; });
        ASSERT_NE(first, all.end()) << "input " << k << " carries the ramp";
        const std::vector<int32_t> got(first, all.end());
        EXPECT_LT(first - all.begin(), 4 * size) << "within the latency";
        uint64_t f0 = 0;
        while (f0 < 65536 && cardprobe::ramp_sample(0, f0) != got[0]) ++f0;
        ASSERT_LT(f0, 65536u) << "input " << k << " carries the ramp";
        for (size_t j = 0; j < got.size(); ++j)
            ASSERT_EQ(got[j], cardprobe::ramp_sample(0, f0 + j)) << "input " << k << " at " << j;
    }
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    guard.asio = nullptr;
    EXPECT_EQ(asio->Release(), 0u);
}

// A callback held on a latch: stop returns, and the object is stopped
// (not running) once the callback comes back.
TEST_F(AsioStreaming, StopWithACallbackHeldReturnsAndLeavesTheObjectStopped) {
    ui::DialogScript no_questions;
    IASIO* asio = open();
    ASSERT_NE(asio, nullptr);
    Release guard{asio};
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    create(asio);
    if (IsSkipped()) return;
    seen.latch = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(asio->start(), ASE_OK);
    for (int i = 0; i < 1000 && !seen.inside; ++i) Sleep(5);
    ASSERT_TRUE(seen.inside) << "a callback is held";
    EXPECT_EQ(asio->stop(), ASE_OK) << "stop returns while the callback is held";
    SetEvent(seen.latch);
    for (int i = 0; i < 1000 && seen.inside; ++i) Sleep(5);
    size_t count;
    {
        std::lock_guard g(seen.lock);
        count = seen.indexes.size();
    }
    Sleep(100);
    {
        std::lock_guard g(seen.lock);
        EXPECT_EQ(seen.indexes.size(), count) << "the held callback does not set the object running";
    }
    EXPECT_EQ(asio->stop(), ASE_InvalidMode) << "stopped";
    EXPECT_EQ(asio->start(), ASE_OK) << "and it starts again";
    EXPECT_EQ(asio->stop(), ASE_OK);
    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    guard.asio = nullptr;
    EXPECT_EQ(asio->Release(), 0u);
}

}  // namespace
