/*
 * Checks the clock with time under the test's control and then against the host's clocks. In
 * virtual mode uptime starts at 0 and moves only through advance() or spin(), so expected values
 * are exact; real-mode checks use tolerances or lower bounds. Waiters pass a locked mutex, a
 * condition variable and an absolute uptime deadline. Alarm sources are registered by pointer,
 * report their next due time and are fired when the clock reaches it, so each test removes its
 * source before that source goes out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "machine/clock.h"
#include "recording_alarm.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kStart = machine::kDefaultVirtualStartFileTime;

class VirtualClock : public ::testing::Test {
protected:
    // The 60 is the local offset in minutes; the local_time() check below depends on it.
    void SetUp() override { clock.reset({machine::ClockMode::virtual_time, kStart, 60}); }
    void TearDown() override { clock.reset({}); }
    machine::Clock clock;
};

// One uptime feeds every derived clock. 1.5 s is 15,000,000 units of 100 ns, exactly 96 ticks of
// 156,250. After 15 ms more, 15,150,000 units make 96.96 ticks, which rounds down to 96, while
// uptime_ms() already shows 1515.
TEST_F(VirtualClock, DerivedClocksFollowTheUptime) {
    EXPECT_EQ(clock.uptime_ns(), 0);
    clock.advance(1500ms);
    EXPECT_EQ(clock.uptime_ns(), 1'500'000'000);
    EXPECT_EQ(clock.performance_counter(), 15'000'000);
    EXPECT_EQ(clock.interrupt_time(), 15'000'000);
    EXPECT_EQ(clock.tick_count(), 96u);        // 15,000,000 / 156,250
    EXPECT_EQ(clock.tick_count_ms(), 1500u);   // 96 ticks of 15.625 ms
    EXPECT_EQ(clock.uptime_ms(), 1500u);
    EXPECT_EQ(clock.system_time(), kStart + 15'000'000);
    // 60 minutes are 3,600 s, or 36,000,000,000 units of 100 ns.
    EXPECT_EQ(clock.local_time(), kStart + 15'000'000 + 36'000'000'000LL);
    clock.advance(15ms);                       // 1.515 s: still tick 96
    EXPECT_EQ(clock.tick_count(), 96u);
    EXPECT_EQ(clock.uptime_ms(), 1515u);
    // Setting the system time shifts the wall clock alone; uptime, and so any pending deadline,
    // stays put.
    clock.set_system_time(kStart);
    EXPECT_EQ(clock.system_time(), kStart);
    EXPECT_EQ(clock.uptime_ns(), 1'515'000'000);
}

TEST_F(VirtualClock, DeadlinesSaturateAndAbsoluteTimesConvert) {
    clock.advance(1s);
    EXPECT_EQ(clock.deadline_after(2s), 3'000'000'000);
    // A negative delay is clamped to the current uptime, here 1 s, and does not give a deadline in
    // the past.
    EXPECT_EQ(clock.deadline_after(-5s), 1'000'000'000);
    EXPECT_EQ(clock.deadline_after(std::chrono::nanoseconds::max()), machine::kNoDeadline);
    const int64_t now_ft = clock.system_time();
    // 10,000,000 units of 100 ns are 1 s, added to the uptime of 1 s. A system time already past
    // gives the current uptime.
    EXPECT_EQ(clock.deadline_at_system_time(now_ft + 10'000'000), 2'000'000'000);
    EXPECT_EQ(clock.deadline_at_system_time(now_ft - 1), 1'000'000'000);
    EXPECT_EQ(clock.deadline_at_system_time(std::numeric_limits<int64_t>::max()), machine::kNoDeadline);
}

TEST_F(VirtualClock, ThirtySecondTimeOutTakesNoRealTime) {
    const auto real_start = std::chrono::steady_clock::now();
    std::mutex m;
    std::condition_variable cv;
    // Taken before the thread starts, so the deadline is 30 s of uptime even if the waiter first
    // runs after the clock has advanced.
    const int64_t deadline = clock.deadline_after(30s);
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        std::unique_lock lk(m);
        result = clock.wait_until(lk, cv, deadline, [] { return false; }) ? 1 : 0;
    });
    clock.advance(29s);
    std::this_thread::sleep_for(20ms);  // a wrong wake-up would show now
    EXPECT_EQ(result.load(), -1);
    clock.advance(1s);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 5s);
}

TEST_F(VirtualClock, PredicateEndsTheWaitBeforeTheDeadline) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    std::thread setter([&] {
        std::lock_guard g(m);
        ready = true;
        cv.notify_all();
    });
    std::unique_lock lk(m);
    EXPECT_TRUE(clock.wait_until(lk, cv, clock.deadline_after(1h), [&] { return ready; }));
    // The setter needs this mutex, so holding it across join() could hang if the wait had ended
    // early.
    lk.unlock();
    setter.join();
    EXPECT_EQ(clock.uptime_ns(), 0);
    // A deadline already reached polls once.
    lk.lock();
    EXPECT_FALSE(clock.wait_until(lk, cv, 0, [] { return false; }));
}

// Logs each call so that order can be compared as text. fire() removes what it handled, which
// makes next_due_ns() move on to a later alarm or to kNoDeadline.
struct Recorder : machine::AlarmSource {
    std::vector<int64_t> due;  // ascending
    std::vector<std::string> log;
    int64_t next_due_ns() override { return due.empty() ? machine::kNoDeadline : due.front(); }
    void fire(int64_t now) override {
        while (!due.empty() && due.front() <= now) {
            log.push_back("fire " + std::to_string(due.front()) + " at " + std::to_string(now));
            due.erase(due.begin());
        }
    }
    void settle() override { log.push_back("settle"); }
};

TEST_F(VirtualClock, AdvanceFiresAlarmsInDueOrderAndSettlesEachStep) {
    Recorder r;
    r.due = {5'000'000, 5'000'000, 12'000'000, 40'000'000};
    clock.add_alarm_source(&r);
    // Time stops at 5 ms and 12 ms on the way to 20 ms. The two alarms at 5 ms share one stop and
    // one settle; the one at 40 ms stays pending.
    clock.advance(20ms);
    EXPECT_EQ(r.log, (std::vector<std::string>{"fire 5000000 at 5000000", "fire 5000000 at 5000000", "settle",
                                               "fire 12000000 at 12000000", "settle"}));
    EXPECT_EQ(clock.uptime_ns(), 20'000'000);
    r.log.clear();
    // From 20 ms to 45 ms, passing the alarm at 40 ms.
    clock.spin(25ms);  // spinning fires but does not settle
    EXPECT_EQ(r.log, (std::vector<std::string>{"fire 40000000 at 40000000"}));
    EXPECT_EQ(clock.uptime_ns(), 45'000'000);
    // An alarm already due fires on advance(0).
    r.log.clear();
    r.due = {1};
    clock.advance(0ms);
    EXPECT_EQ(r.log, (std::vector<std::string>{"fire 1 at 45000000", "settle"}));
    clock.remove_alarm_source(&r);
}

TEST(RealClock, FollowsTheHostClocks) {
    machine::Clock clock;
    clock.reset({machine::ClockMode::real, 0, 0});
    const auto host = std::chrono::steady_clock::now().time_since_epoch();
    // The tolerance is 1e8 ns, or 0.1 s; the system time below is compared in 100 ns units, so its
    // 1e7 is 1 s.
    EXPECT_NEAR(static_cast<double>(clock.uptime_ns()),
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(host).count()), 1e8);
    const int64_t unix_100ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count() / 100;
    EXPECT_NEAR(static_cast<double>(clock.system_time() - machine::kUnixEpochAsFileTime),
                static_cast<double>(unix_100ns), 1e7);
    // Host time can't be moved by hand, so both setters throw in real mode.
    EXPECT_THROW(clock.advance(1ms), std::logic_error);
    EXPECT_THROW(clock.set_system_time(0), std::logic_error);

    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    const int64_t before = clock.uptime_ns();
    EXPECT_FALSE(clock.wait_for(lk, cv, 20ms, [] { return false; }));
    EXPECT_GE(clock.uptime_ns() - before, 20'000'000);
    clock.spin(2ms);
    EXPECT_GE(clock.uptime_ns() - before, 22'000'000);
}

TEST(RealClock, AlarmThreadFiresWhenDue) {
    machine::Clock clock;
    clock.reset({machine::ClockMode::real, 0, 0});
    RecordingAlarm s;
    clock.add_alarm_source(&s);
    const int64_t due = clock.uptime_ns() + 10'000'000;
    s.set(due);
    // Called after the due time is set, so that the clock looks at the source again.
    clock.alarms_changed();
    ASSERT_TRUE(s.fired_within(5s));
    EXPECT_GE(s.fired_at, due);
    clock.remove_alarm_source(&s);
}

}  // namespace
