#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "machine/clock.h"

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

}  // namespace
