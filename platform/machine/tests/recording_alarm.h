// A test's alarm source: one due time, the time of its last fire, and what
// else a fire does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "machine/clock.h"

struct RecordingAlarm : machine::AlarmSource {
    std::mutex m;
    std::condition_variable cv;
    int64_t due = machine::kNoDeadline;
    int64_t fired_at = 0;
    std::function<void()> on_fire;

    int64_t next_due_ns() override {
        std::lock_guard g(m);
        return due;
    }
    void fire(int64_t now) override {
        {
            std::lock_guard g(m);
            fired_at = now;
            due = machine::kNoDeadline;
            cv.notify_all();
        }
        if (on_fire) on_fire();
    }
    void set(int64_t at) {
        std::lock_guard g(m);
        due = at;
        fired_at = 0;
    }
    bool fired_within(std::chrono::seconds limit) {
        std::unique_lock lk(m);
        return cv.wait_for(lk, limit, [&] { return fired_at != 0; });
    }
};
