// The clock's auto mode: virtual time that moves by itself when every
// attached thread waits, to the earliest deadline, and never while one of
// them still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "machine/clock.h"

using namespace std::chrono_literals;

namespace {

machine::ClockConfig Auto() { return {machine::ClockMode::auto_advance, machine::kDefaultVirtualStartFileTime, 0}; }

// A 30-second sleep of the only thread takes no real time and ends exactly
// at its deadline; the next sleep continues from there.
TEST(ClockAuto, ASleepingThreadMovesTimeToItsDeadline) {
    machine::Clock clock;
    clock.reset(Auto());
    EXPECT_EQ(clock.mode(), machine::ClockMode::auto_advance);
    machine::Clock::Participant self(clock);
    const auto start = std::chrono::steady_clock::now();
    clock.sleep_for(30s);
    EXPECT_EQ(clock.uptime_ns(), 30'000'000'000);
    clock.sleep_for(5ms);
    EXPECT_EQ(clock.uptime_ns(), 30'005'000'000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Two threads: time moves only when both wait, to the nearer deadline, so
// a deadline is reached in order and the woken thread's work happens
// before the other deadline passes.
TEST(ClockAuto, TimeMovesOnlyWhenEveryAttachedThreadWaits) {
    machine::Clock clock;
    clock.reset(Auto());
    std::mutex m;
    std::condition_variable cv;
    bool posted = false;
    int64_t posted_at = -1, seen_at = -1;
    // This thread takes part before the worker starts, so that the worker's
    // sleep cannot pass while this thread is still on its way to its wait.
    auto self = std::make_unique<machine::Clock::Participant>(clock);
    std::thread worker([&] {
        machine::Clock::Participant self(clock);
        clock.sleep_for(100ms);
        std::lock_guard g(m);
        posted = true;
        posted_at = clock.uptime_ns();
        cv.notify_all();
    });
    {
        // A thread takes part once it attached: wait for the worker's.
        while (clock.attached_threads() != 2) std::this_thread::sleep_for(1ms);
        std::unique_lock lk(m);
        // A time-out far beyond the worker's sleep: the post arrives first.
        EXPECT_TRUE(clock.wait_until(lk, cv, clock.deadline_after(10s), [&] { return posted; }));
        seen_at = clock.uptime_ns();
    }
    self.reset();
    worker.join();
    EXPECT_EQ(posted_at, 100'000'000);
    EXPECT_EQ(seen_at, 100'000'000);
}

// While an attached thread runs, nothing moves, however long it runs; an
// unattached thread's wait neither holds time back nor moves it.
TEST(ClockAuto, ARunningThreadHoldsTimeStill) {
    machine::Clock clock;
    clock.reset(Auto());
    std::atomic<bool> woke{false}, stop{false};
    auto self = std::make_unique<machine::Clock::Participant>(clock);  // before the sleeper can wait alone
    std::thread sleeper([&] {
        machine::Clock::Participant self(clock);
        clock.sleep_for(1ms);
        woke = true;
        while (!stop) std::this_thread::sleep_for(1ms);  // runs: a host sleep is no clock wait
    });
    while (clock.waiting_threads() != 1) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);  // this thread runs: the sleeper's 1 ms does not pass
    EXPECT_EQ(clock.uptime_ns(), 0);
    self.reset();
    // Only the sleeper is attached now, and it waits: time moves to its deadline.
    while (!woke) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(clock.uptime_ns(), 1'000'000);
    int64_t timed_out_at = -1;
    std::thread unattached([&] {
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock lk(m);
        clock.wait_until(lk, cv, clock.deadline_after(5ms), [] { return false; });
        timed_out_at = clock.uptime_ns();
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(clock.uptime_ns(), 1'000'000) << "the sleeper runs: time stands";
    stop = true;
    sleeper.join();
    {
        machine::Clock::Participant self(clock);
        clock.sleep_for(10ms);  // alone: time moves to the unattached wait's deadline, then to this one
        EXPECT_EQ(clock.uptime_ns(), 11'000'000);
    }
    unattached.join();
    // The unattached wait timed out; it reads the clock only once it runs
    // again, and holding no time back, it may find time moved on past 6 ms.
    EXPECT_GE(timed_out_at, 6'000'000);
    EXPECT_LE(timed_out_at, 11'000'000);
}

// No deadline anywhere: every thread waits forever and time stays.
TEST(ClockAuto, WithoutADeadlineTimeStays) {
    machine::Clock clock;
    clock.reset(Auto());
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread waiter([&] {
        machine::Clock::Participant self(clock);
        std::unique_lock lk(m);
        clock.wait_until(lk, cv, machine::kNoDeadline, [&] { return done; });
    });
    while (clock.waiting_threads() != 1) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(clock.uptime_ns(), 0);
    {
        std::lock_guard g(m);
        done = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_EQ(clock.attached_threads(), 0);
}

}  // namespace
