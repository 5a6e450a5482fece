// Multimedia timers on the machine clock in virtual time.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "machine/clock.h"
#include "win32/mmtimer.h"

namespace {

// The clock is shared by the whole process, so the destructor puts the default configuration back;
// otherwise later tests would run in virtual time too.
struct VirtualTime {
    VirtualTime() {
        machine::ClockConfig c;
        c.mode = machine::ClockMode::virtual_time;
        machine::clock().reset(c);
    }
    ~VirtualTime() { machine::clock().reset(machine::ClockConfig{}); }
    void advanceMs(int ms) { machine::clock().advance(std::chrono::milliseconds(ms)); }
};

// A global, because the timer callback is a plain function pointer and cannot capture. A test that
// uses it has to clear it first.
std::vector<std::pair<UINT, DWORD>> g_calls;

// Stores the time seen inside the callback, which shows whether a timer ran at its due time or
// late.
void record(UINT id, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) { g_calls.emplace_back(id, timeGetTime()); }

TEST(MultimediaTimer, PeriodicAndOneShotOnTheMachineClock) {
    VirtualTime clock;
    g_calls.clear();
    EXPECT_EQ(timeSetEvent(0, 0, record, 0, TIME_PERIODIC), 0u);
    EXPECT_EQ(timeSetEvent(TIME_MAX_DELAY + 1, 0, record, 0, TIME_PERIODIC), 0u);
    EXPECT_EQ(timeSetEvent(10, 0, nullptr, 0, TIME_PERIODIC), 0u);
    EXPECT_EQ(timeSetEvent(10, 0, record, 0, 0x10), 0u);
    const DWORD t0 = timeGetTime();
    const UINT periodic = timeSetEvent(20, 0, record, 0, TIME_PERIODIC);
    const UINT once = timeSetEvent(30, 0, record, 0, TIME_ONESHOT);
    ASSERT_NE(periodic, 0u);
    ASSERT_NE(once, 0u);
    ASSERT_NE(periodic, once);
    // A single step covers the due times 20, 30, 40 and 60. Each callback must see its own due
    // time, not t0 + 65.
    clock.advanceMs(65);
    const std::vector<std::pair<UINT, DWORD>> want = {
        {periodic, t0 + 20}, {once, t0 + 30}, {periodic, t0 + 40}, {periodic, t0 + 60}};
    EXPECT_EQ(g_calls, want);
    EXPECT_EQ(timeKillEvent(once), MMSYSERR_INVALPARAM) << "a one-shot timer is gone after it fired";
    EXPECT_EQ(timeKillEvent(periodic), TIMERR_NOERROR);
    EXPECT_EQ(timeKillEvent(periodic), MMSYSERR_INVALPARAM);
    // Unkilled, the periodic timer would be due again at 80, inside this step.
    clock.advanceMs(100);
    EXPECT_EQ(g_calls.size(), want.size());
}

TEST(MultimediaTimer, ACallbackMayKillItsOwnTimer) {
    VirtualTime clock;
    static UINT self = 0;
    static int runs = 0;
    runs = 0;
    self = timeSetEvent(5, 0, [](UINT id, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
        ++runs;
        EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
    }, 0, TIME_PERIODIC);
    ASSERT_NE(self, 0u);
    // Ten periods fit into this step, so a single run shows that the kill takes effect before the
    // step ends.
    clock.advanceMs(50);
    EXPECT_EQ(runs, 1);
}

}  // namespace
