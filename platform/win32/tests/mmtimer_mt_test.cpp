// Multimedia timers in real time: callbacks on the clock's thread, and a
// kill that waits for a running callback so its data may then be freed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "win32/mmtimer.h"

namespace {

struct Shared {
    std::atomic<int> entered{0};
    std::atomic<bool> inside{false};
    std::atomic<std::thread::id> thread{};
};

TEST(MultimediaTimerMt, KillWaitsForTheRunningCallback) {
    auto* data = new Shared;
    const UINT id = timeSetEvent(1, 0, [](UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
        auto* d = reinterpret_cast<Shared*>(user);
        d->thread = std::this_thread::get_id();
        d->inside = true;
        d->entered.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        d->inside = false;
    }, reinterpret_cast<DWORD_PTR>(data), TIME_PERIODIC);
    ASSERT_NE(id, 0u);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (data->entered.load() == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(data->entered.load(), 0) << "the timer never fired";
    EXPECT_NE(data->thread.load(), std::this_thread::get_id());
    EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
    EXPECT_FALSE(data->inside.load()) << "kill returned while the callback ran";
    const int runs = data->entered.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(data->entered.load(), runs);
    delete data;
}

}  // namespace
