#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "machine/clock.h"
#include "recording_alarm.h"

using namespace std::chrono_literals;

namespace {

// Many waiters with staggered deadlines on one mutex; the clock advances in
// steps from one thread while another spins: each waiter wakes exactly when
// its deadline has passed, and never before.
TEST(ClockConcurrency, AdvanceWakesEachWaiterAtItsDeadline) {
    machine::Clock clock;
    clock.reset({machine::ClockMode::virtual_time, machine::kDefaultVirtualStartFileTime, 0});
    constexpr int kWaiters = 16;
    std::mutex m;
    std::condition_variable cv;
    std::vector<int64_t> woke_at(kWaiters, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        const int64_t deadline = (i + 1) * 1'000'000;
        threads.emplace_back([&, i, deadline] {
            std::unique_lock lk(m);
            const bool ok = clock.wait_until(lk, cv, deadline, [] { return false; });
            EXPECT_FALSE(ok);
            woke_at[i] = clock.uptime_ns();
            EXPECT_GE(woke_at[i], deadline);
        });
    }
    std::thread spinner([&] {
        for (int i = 0; i < 50; ++i) clock.spin(100us);
    });
    for (int step = 0; step < kWaiters + 4; ++step) clock.advance(1ms);
    spinner.join();
    for (auto& t : threads) t.join();
    for (int i = 0; i < kWaiters; ++i) EXPECT_GE(woke_at[i], (i + 1) * 1'000'000) << i;
}

// A waiter woken by its predicate while advance() notifies it on another
// thread: no lost wake-up, no use of the finished waiter.
TEST(ClockConcurrency, PredicateAndDeadlineRace) {
    machine::Clock clock;
    clock.reset({machine::ClockMode::virtual_time, machine::kDefaultVirtualStartFileTime, 0});
    for (int round = 0; round < 200; ++round) {
        std::mutex m;
        std::condition_variable cv;
        bool flag = false;
        const int64_t deadline = clock.deadline_after(1us);
        std::thread setter([&] {
            std::lock_guard g(m);
            flag = true;
            cv.notify_all();
        });
        std::thread advancer([&] { clock.advance(1us); });
        {
            std::unique_lock lk(m);
            const bool ok = clock.wait_until(lk, cv, deadline, [&] { return flag; });
            EXPECT_EQ(ok, flag);
            if (!ok) {
                EXPECT_GE(clock.uptime_ns(), deadline);
            }
        }
        setter.join();
        advancer.join();
    }
}

// Real time: an alarm moved earlier while the alarm thread sleeps towards a
// later one wakes it; one moved by another source's fire (on the alarm
// thread, after the pass looked at it) is seen before the thread sleeps.
TEST(ClockConcurrency, TheAlarmThreadSeesEveryAlarmMovedEarlier) {
    machine::Clock clock;
    clock.reset({machine::ClockMode::real, 0, 0});
    RecordingAlarm first, second;
    clock.add_alarm_source(&first);
    clock.add_alarm_source(&second);

    first.set(clock.deadline_after(1h));
    clock.alarms_changed();
    std::this_thread::sleep_for(20ms);  // the alarm thread sleeps towards the hour
    const int64_t soon = clock.deadline_after(5ms);
    first.set(soon);
    clock.alarms_changed();
    ASSERT_TRUE(first.fired_within(5s));
    EXPECT_GE(first.fired_at, soon);

    second.on_fire = [&] {
        first.set(clock.deadline_after(1ms));
        clock.alarms_changed();
    };
    second.set(clock.deadline_after(5ms));
    clock.alarms_changed();
    ASSERT_TRUE(second.fired_within(5s));
    EXPECT_TRUE(first.fired_within(5s));
    clock.remove_alarm_source(&second);
    clock.remove_alarm_source(&first);
}

}  // namespace
