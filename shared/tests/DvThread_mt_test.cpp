// TDvThread and TTimeOut across threads, on the real and the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "machine/clock.h"
#include "shared/DvThread.h"
#include "shared/Exception.h"
#include "win32/synch.h"

namespace {

using namespace std::chrono_literals;

// A worker that computes a result, keeps it readable and reports its end.
class TSum : public TDvThread {
public:
    std::atomic<int> Result{0};
    std::atomic<bool> Done{false};

protected:
    // Create builds the object from inside TDvThread, and the constructor is protected.
    friend class TDvThread;
    TSum(int n, HANDLE ended, bool fail) : TDvThread(L"Sum"), n_(n), ended_(ended), fail_(fail) {}
    // Signals the end of the object, not of ThreadCode, so the test can tell a finished worker
    // from a freed one.
    ~TSum() override { SetEvent(ended_); }
    void ThreadCode() override {
        // The exception leaves ThreadCode, and its text is later read through FatalException.
        if (fail_) throw Exception(L"no card");
        int s = 0;
        for (int i = 1; i <= n_; ++i) s += i;
        // Result is stored before Done, so a reader that sees Done true also reads the finished
        // sum: 1 to 100 gives 5050.
        Result = s;
        Done = true;
    }

private:
    int n_;
    HANDLE ended_;
    bool fail_;
};

TEST(DvThreadMt, ResultsStayUntilDiscardThenTheThreadFreesItself) {
    for (bool fail : {false, true}) {
        // A manual-reset event, so it stays signalled once the destructor has set it.
        HANDLE ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        TSum* t = TDvThread::Create<TSum>(100, ended, fail);
        EXPECT_EQ(t->Instance(), L"Sum");
        if (!fail) {
            while (!t->Done) std::this_thread::sleep_for(1ms);
            EXPECT_EQ(t->Result, 5050);
        } else {
            while (t->FatalException().empty()) std::this_thread::sleep_for(1ms);
            EXPECT_EQ(t->FatalException(), L"no card");
        }
        // Done, but alive and waiting for its owner.
        EXPECT_EQ(WaitForSingleObject(ended, 30), WAIT_TIMEOUT);
        EXPECT_FALSE(t->Discarded());
        // From here on the worker may free itself at any moment, so t must not be used again; only
        // the event is.
        t->Discard();
        EXPECT_EQ(WaitForSingleObject(ended, 5000), WAIT_OBJECT_0) << fail;
        CloseHandle(ended);
    }
}

TEST(DvThreadMt, TimeOutDiscardedEarly) {
    TTimeOut* t = TDvThread::Create<TTimeOut>(L"StartUp", 60000);
    EXPECT_EQ(t->State(), TTimeOut::tsWaiting);
    HANDLE h = nullptr;
    // A handle of the test's own, which can still be waited on after Discard, when t may no longer
    // be used.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), t->Handle(), GetCurrentProcess(), &h, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    t->Discard();
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);  // ended long before its time
    CloseHandle(h);
}

// A time-out that says when its wait is about to begin.
class TMarkedTimeOut : public TTimeOut {
public:
    static inline std::atomic<bool> started{false};

protected:
    friend class TDvThread;
    using TTimeOut::TTimeOut;
    void ThreadCode() override {
        // Raised just before the wait begins, not inside it, so the test still sleeps briefly
        // after seeing it.
        started = true;
        TTimeOut::ThreadCode();
    }
};

TEST(DvThreadMt, TimeOutReportsItsTimeOnTheVirtualClock) {
    machine::ClockConfig c;
    c.mode = machine::ClockMode::virtual_time;
    // The clock is switched before the thread is created, so that its whole wait runs on virtual
    // time.
    machine::clock().reset(c);
    TMarkedTimeOut::started = false;
    TTimeOut* t = TDvThread::Create<TMarkedTimeOut>(L"StartUp", 30000);
    HANDLE h = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), t->Handle(), GetCurrentProcess(), &h, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    while (!TMarkedTimeOut::started) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // it waits now
    // One millisecond short of the 30000, so the state must not change yet; the next advance
    // completes it.
    machine::clock().advance(29999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(t->State(), TTimeOut::tsWaiting);
    machine::clock().advance(1ms);
    // The other thread needs real time to wake up and change its state, so this polls, for at
    // least five seconds before giving up.
    for (int i = 0; i < 5000 && t->State() == TTimeOut::tsWaiting; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(t->State(), TTimeOut::tsTimeOut);
    // Timed out, it still waits for its owner.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    t->Discard();
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    CloseHandle(h);
    // The clock is shared, so it is put back to its default configuration for the tests that
    // follow.
    machine::clock().reset(machine::ClockConfig{});
}

}  // namespace
