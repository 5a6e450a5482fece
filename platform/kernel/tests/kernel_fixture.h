// A fresh in-process machine per test: virtual clock, bug checks throw.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "kernel/keboot.h"
#include "machine/clock.h"

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override { kernel::boot(); }
    void TearDown() override {
        const kernel::ShutdownReport r = kernel::shutdown();
        EXPECT_FALSE(r.crash) << (r.crash ? r.crash->text() : "");
        EXPECT_EQ(r.leak_report, "");
        EXPECT_EQ(r.threads_running, 0u);
    }
    static void advance(std::chrono::nanoseconds d) { machine::clock().advance(d); }
};

// Runs f and returns the code of the bug check it raised (0 for none).
template <class F>
ULONG bug_check_code_of(F&& f) {
    try {
        f();
    } catch (const kernel::BugCheck& b) {
        return b.code();
    }
    return 0;
}

#include <thread>

#include "kernel/ke.h"
#include "ke/ke_internal.h"

// Waits (real time, bounded) until some thread is blocked on the object.
inline bool wait_for_waiter(DISPATCHER_HEADER* h) {
    for (int i = 0; i < 5000; ++i) {
        {
            std::lock_guard g(kernel::dispatcher_lock());
            if (!IsListEmpty(&h->WaitListHead)) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

inline LARGE_INTEGER relative_ms(LONGLONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}
