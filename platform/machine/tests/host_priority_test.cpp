// Windows priority levels on the host's scheduler, and the watchdog that
// demotes a real-time thread that never blocks.
#include "machine/host_priority.h"
#include "machine/pi_mutex.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace prio = machine::priority;
using namespace std::chrono_literals;

class HostPriority : public ::testing::Test {
protected:
    void SetUp() override {
        if (!prio::realtime_allowed()) GTEST_SKIP() << "the host allows no real-time class here";
    }
};

// Each level applied to a thread reads back from the host; the levels keep
// their order, the bands stand above the highest level.
TEST_F(HostPriority, LevelsAndBandsReadBackInWindowsOrder) {
    std::thread([] {
        const int me = prio::current_tid();
        const struct {
            int level;
            int policy;
        } cases[] = {{1, SCHED_OTHER}, {6, SCHED_OTHER}, {8, SCHED_OTHER}, {10, SCHED_OTHER},
                     {15, SCHED_RR},  {16, SCHED_RR},   {31, SCHED_RR}};
        for (const auto& c : cases) {
            ASSERT_TRUE(prio::apply_level(me, c.level)) << c.level;
            const prio::Setting s = prio::read(me);
            EXPECT_EQ(s, prio::for_level(c.level)) << c.level;
            EXPECT_EQ(s.policy, c.policy) << c.level;
        }
        EXPECT_GT(prio::for_level(1).nice, prio::for_level(6).nice);
        EXPECT_GT(prio::for_level(6).nice, prio::for_level(8).nice);
        EXPECT_LT(prio::for_level(10).nice, prio::for_level(8).nice);
        EXPECT_LT(prio::for_level(15).rt_priority, prio::for_level(31).rt_priority);
        int below = prio::for_level(31).rt_priority;
        for (auto band : {prio::Band::dpc, prio::Band::interrupt, prio::Band::device_clock}) {
            ASSERT_TRUE(prio::enter_band(band));
            const prio::Setting s = prio::read(me);
            EXPECT_EQ(s.policy, SCHED_FIFO);
            EXPECT_GT(s.rt_priority, below);
            below = s.rt_priority;
        }
        prio::apply_level(me, prio::kLevelNormal);
    }).join();
}

// A real-time thread that spins without ever blocking is moved to the
// normal class once it used the bound; one that blocks between bursts of
// work keeps its class though it uses more processor time than the bound.
TEST_F(HostPriority, TheWatchdogDemotesASpinningThreadAndSparesABlockingOne) {
    const uint64_t before = prio::demotions();
    std::atomic<bool> spinner_demoted{false}, worker_kept{true};
    std::thread spinner([&] {
        ASSERT_TRUE(prio::apply_level(prio::current_tid(), prio::kLevelTimeCritical));
        const auto end = std::chrono::steady_clock::now() + 5s;
        int64_t checks = 0;
        while (std::chrono::steady_clock::now() < end)
            if (++checks % 4096 == 0 && !prio::read(prio::current_tid()).realtime()) {
                spinner_demoted = true;
                return;
            }
    });
    std::thread worker([&] {
        ASSERT_TRUE(prio::apply_level(prio::current_tid(), prio::kLevelTimeCritical));
        const auto end = std::chrono::steady_clock::now() + 2 * prio::kSpinBound + 200ms;
        while (std::chrono::steady_clock::now() < end) {
            const auto burst = std::chrono::steady_clock::now() + 4ms;
            while (std::chrono::steady_clock::now() < burst) {
            }
            std::this_thread::sleep_for(1ms);
        }
        worker_kept = prio::read(prio::current_tid()).realtime();
        prio::apply_level(prio::current_tid(), prio::kLevelNormal);
    });
    spinner.join();
    worker.join();
    EXPECT_TRUE(spinner_demoted) << "the spinning thread kept its real-time class";
    EXPECT_TRUE(worker_kept) << "a thread that blocks was demoted";
    EXPECT_EQ(prio::demotions(), before + 1);
}

// The kernel's effective priority of a host thread (the "priority" of its
// stat line: 20 + nice in the normal class, -1 - the real-time priority in
// a real-time one), which counts a priority lent by a waiter.
int effective_priority(int tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(f, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 16 && rest >> field; ++i) {
    }
    return std::stoi(field);
}

// A normal thread that holds a lock a device-clock thread waits on runs
// at the waiter's priority until it lets go; a plain mutex would leave it
// in the normal class, where any load delays it.
TEST_F(HostPriority, ALockHolderRunsAtItsRealTimeWaitersPriority) {
    machine::PiMutex m;
    std::atomic<int> holder{0};
    std::atomic<bool> release{false};
    std::atomic<int> after{0};
    std::thread h([&] {
        {
            std::lock_guard g(m);
            holder = prio::current_tid();
            while (!release) std::this_thread::sleep_for(1ms);
        }
        after = effective_priority(prio::current_tid());
    });
    while (!holder) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(effective_priority(holder), 20);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        prio::enter_band(prio::Band::device_clock);
        std::lock_guard g(m);
        got = true;
    });
    const int lent = -1 - prio::for_band(prio::Band::device_clock).rt_priority;
    int seen = 20;
    for (int i = 0; i < 2000 && seen != lent; ++i) {
        std::this_thread::sleep_for(1ms);
        seen = effective_priority(holder);
    }
    EXPECT_EQ(seen, lent);
    EXPECT_EQ(prio::read(holder).policy, SCHED_OTHER);  // lent, not set
    EXPECT_FALSE(got);
    release = true;
    waiter.join();
    h.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(after, 20);
}

}  // namespace
