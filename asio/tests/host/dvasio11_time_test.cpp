// Time information through the library, the driver and the card model on
// the machine's virtual clock: the system time of every buffer switch as
// the time correction defines it, and a rate change of the card's clock
// flagged on exactly one callback.
//
// The machine clock moves only while every thread that takes part waits
// on it. The object's buffer-switch thread takes part from its first
// callback on, so the clock stands still from the card's interrupt to the
// end of the host's callback: the driver's switch time, and the system
// time and counter that the correction reads, are the instant the callback
// itself reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asiosdk/asio.h"
#include "asiosdk/registration.h"
#include "com/objbase.h"
#include "machine/clock.h"
#include "support/card_clock.h"
#include "support/installed_driver.h"
#include "testmachine/machine.h"
#include "ui/dialog_script.h"
#include "win32/synch.h"
#include "win32/time.h"
#include "win32/mmtimer.h"
#include "win32/wait.h"

namespace {

constexpr size_t kSwitches = 34;
constexpr size_t kMaxSwitches = 400;
// The callback after which the card's word clock changes its rate.
constexpr size_t kRateChangeAt = 3;
// Not the internal clock's 44100: the first rate shows the word clock in use.
constexpr uint32_t kFirstRate = 48000;
constexpr uint32_t kSecondRate = 44100;

uint64_t hilo(const ASIOSamples& s) { return (uint64_t{s.hi} << 32) | s.lo; }

// One callback as the host saw it, with the clock read inside it.
struct Switch {
    LONG index;
    uint64_t position;
    uint64_t system_time;
    double rate;
    ULONG flags;
    uint64_t interrupt_ns;  // time code bytes 16..23: the switch's interrupt time
    uint64_t time_ms;       // timeGetTime
    int64_t counter;        // QueryPerformanceCounter
};

struct Seen {
    std::mutex lock;
    std::vector<Switch> switches;
    std::atomic<size_t> count{0};
    size_t flagged_at = 0;  // 1 + the first flagged callback, 0 none yet
    simcard::Card* card = nullptr;
    HANDLE reached = nullptr;
};
Seen* g_seen = nullptr;

ASIOTime* on_switch(ASIOTime* time, LONG index, ASIOBool) {
    // The thread takes part in the machine clock from here on (until it ends).
    thread_local std::optional<machine::Clock::Participant> taking_part;
    if (!taking_part) taking_part.emplace(machine::clock());
    Seen& s = *g_seen;
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    Switch w{index,
             hilo(time->timeInfo.samplePosition),
             hilo(time->timeInfo.systemTime),
             time->timeInfo.sampleRate,
             time->timeInfo.flags,
             0,
             timeGetTime(),
             counter.QuadPart};
    std::memcpy(&w.interrupt_ns, time->timeCode.future + 16, 8);
    size_t n;
    {
        std::lock_guard g(s.lock);
        s.switches.push_back(w);
        n = s.switches.size();
        if (!s.flagged_at && (w.flags & kSampleRateChanged)) s.flagged_at = n;
        // Enough: 34 switches and a few after the flag (or far too many).
        if ((n >= kSwitches && s.flagged_at && n >= s.flagged_at + 4) || n == kMaxSwitches) SetEvent(s.reached);
    }
    s.count = n;
    if (n == kRateChangeAt) cardclock::attach_word_clock(*s.card, kSecondRate);
    return time;
}
void on_switch_plain(LONG, ASIOBool) { ADD_FAILURE() << "the host takes time information"; }
LONG on_message(LONG selector, LONG, void*, double*) { return selector == kAsioSupportsTimeInfo ? 1 : 0; }

// Waits for a condition on host time, not on the machine clock, so the
// clock stands still meanwhile (this thread takes part and does not wait).
template <class Pred>
bool hold_clock_until(Pred pred) {
    for (int i = 0; i < 30000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pred();
}

class AsioTimeInfo : public ::testing::Test {
protected:
    void SetUp() override {
        card = m.plug_card(0, 0x4780);
        ASSERT_TRUE(card);
        cardclock::attach_word_clock(*card, kFirstRate);
        ASSERT_NO_FATAL_FAILURE(installed_driver::Install());
        seen.card = card.get();
        seen.reached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_seen = &seen;
    }
    void TearDown() override {
        CloseHandle(seen.reached);
        g_seen = nullptr;
        installed_driver::Uninstall();
        EXPECT_EQ(m.shutdown(), "");
    }

    // The index of the card's word-clock source in the driver's list.
    std::optional<LONG> word_clock_source(IASIO* asio) {
        std::vector<ASIOClockSource> list(32);
        LONG n = static_cast<LONG>(list.size());
        if (asio->getClockSources(list.data(), &n) != ASE_OK) return std::nullopt;
        for (LONG i = 0; i < n; ++i)
            if (std::string(list[i].name).find("Word") != std::string::npos) return list[i].index;
        return std::nullopt;
    }

    testmachine::Machine m;
    std::shared_ptr<simcard::Card> card;
    Seen seen;
    ASIOCallbacks callbacks{on_switch_plain, nullptr, on_message, on_switch};
};

TEST_F(AsioTimeInfo, SystemTimeOfEverySwitchAndOneRateChangeFlaggedOnce) {
    ui::DialogScript no_questions;
    IASIO* asio = installed_driver::Open();
    ASSERT_NE(asio, nullptr);
    installed_driver::Release guard{asio};
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);

    // The stream runs on the card's word clock once the driver has it locked.
    const std::optional<LONG> word = word_clock_source(asio);
    ASSERT_TRUE(word.has_value()) << "the card's word clock is a clock source";
    ASIOSampleRate rate = 0;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(asio->setClockSource(*word), ASE_OK);
        if (asio->getSampleRate(&rate) == ASE_OK && rate == kFirstRate) break;
        Sleep(100);  // machine time: the driver's periodic measurement runs
    }
    ASSERT_EQ(rate, kFirstRate);

    LONG mn = 0, mx = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(asio->getBufferSize(&mn, &mx, &preferred, &granularity), ASE_OK);
    const LONG size = preferred;
    std::vector<ASIOBufferInfo> infos{{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    ASSERT_EQ(asio->createBuffers(infos.data(), static_cast<LONG>(infos.size()), size, &callbacks), ASE_OK);

    LARGE_INTEGER before_start{};
    QueryPerformanceCounter(&before_start);
    ASSERT_EQ(asio->start(), ASE_OK);
    // The first switch (sent at start) is handled before the clock moves on.
    ASSERT_TRUE(hold_clock_until([&] { return seen.count.load() >= 1; })) << "the start's switch reaches the host";
    ASSERT_EQ(WaitForSingleObject(seen.reached, 600000), WAIT_OBJECT_0) << seen.count.load() << " switches";
    ASSERT_EQ(asio->stop(), ASE_OK);

    std::vector<Switch> got;
    {
        std::lock_guard g(seen.lock);
        got = seen.switches;
    }
    ASSERT_GE(got.size(), kSwitches);

    // The correction worked out apart: offset = timeGetTime·1e6 − counter ns
    // at the callback, averaged over the last 32 (fewer at first), added to
    // the driver's switch time, which is the callback's instant.
    LARGE_INTEGER f{};
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    const double factor = 1e9 / static_cast<double>(f.QuadPart);
    std::vector<int64_t> offsets;
    for (size_t k = 0; k < got.size(); ++k) {
        const Switch& w = got[k];
        const auto q = static_cast<uint64_t>(static_cast<double>(w.counter) * factor);
        // The start's switch carries the start's time (the clock moves in
        // the start request); its offset still enters every later average.
        if (k > 0) {
            EXPECT_EQ(w.interrupt_ns, q) << "switch " << k << ": the clock stood still since the interrupt";
        }
        offsets.push_back(static_cast<int64_t>(w.time_ms * 1000000u) - static_cast<int64_t>(q));
        const size_t n = std::min<size_t>(offsets.size(), 32);
        int64_t sum = 0;
        for (size_t j = offsets.size() - n; j < offsets.size(); ++j) sum += offsets[j];
        const uint64_t corrected = q + static_cast<uint64_t>(sum / static_cast<int64_t>(n));
        if (k > 0) {
            EXPECT_EQ(w.system_time, corrected) << "switch " << k;
        } else {
            // One offset: the driver's time is the system time less it,
            // between the start's call and the callback.
            const uint64_t driver_time = w.system_time - static_cast<uint64_t>(offsets[0]);
            EXPECT_GE(driver_time, static_cast<uint64_t>(static_cast<double>(before_start.QuadPart) * factor));
            EXPECT_LE(driver_time, q);
        }
        EXPECT_EQ(w.index, got[0].index ^ static_cast<LONG>(k & 1)) << "switch " << k;
        EXPECT_EQ(w.position, got[0].position + static_cast<uint64_t>(k) * static_cast<uint64_t>(size)) << "switch " << k;
        EXPECT_EQ(w.flags & 7u, 7u) << "switch " << k << ": time, position and rate valid";
    }
    EXPECT_NE(*std::min_element(offsets.begin(), offsets.end()), *std::max_element(offsets.begin(), offsets.end()))
        << "the offsets differ: the window's slide after 32 shows";

    // The card's clock went from the first rate to the second once: one
    // callback carries the flag, and the rate from it on.
    std::vector<size_t> flagged;
    for (size_t k = 0; k < got.size(); ++k)
        if (got[k].flags & kSampleRateChanged) flagged.push_back(k);
    ASSERT_EQ(flagged.size(), 1u) << "one rate change, one flag"
                                  << (flagged.empty() ? "" : ", first at " + std::to_string(flagged[0]));
    EXPECT_GE(flagged[0], kRateChangeAt);
    for (size_t k = 0; k < got.size(); ++k)
        EXPECT_EQ(got[k].rate, k < flagged[0] ? kFirstRate : kSecondRate) << "switch " << k;
    EXPECT_EQ(cardclock::converter_rate(*card), kSecondRate);

    EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
    guard.asio = nullptr;
    EXPECT_EQ(asio->Release(), 0u);
}

}  // namespace
