// Waits across threads: wake-ups, pulses, abandonment, APCs and time-outs
// on the virtual machine clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "machine/clock.h"
#include "win32/synch.h"
#include "win32/thread.h"

namespace {

using namespace std::chrono_literals;

// Runs fn on a CreateThread thread; join() waits for it and returns its code.
class Worker {
public:
    template <class Fn>
    explicit Worker(Fn fn, DWORD flags = 0) : fn_(std::move(fn)) {
        h_ = CreateThread(nullptr, 0, &Worker::entry, this, flags, &id_);
    }
    ~Worker() {
        join();
        CloseHandle(h_);
    }
    DWORD join() {
        EXPECT_EQ(WaitForSingleObject(h_, INFINITE), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeThread(h_, &code);
        return code;
    }
    HANDLE handle() const { return h_; }
    DWORD id() const { return id_; }

private:
    static DWORD entry(LPVOID p) { return static_cast<Worker*>(p)->fn_(); }
    std::function<DWORD()> fn_;
    HANDLE h_ = nullptr;
    DWORD id_ = 0;
};

TEST(ThreadsMt, ExitCodeIdAndSuspendedStart) {
    std::atomic<bool> ran{false};
    DWORD seen_id = 0;
    Worker w(
        [&] {
            ran = true;
            seen_id = GetCurrentThreadId();
            return DWORD{42};
        },
        CREATE_SUSPENDED);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(w.handle(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(w.handle(), 20), WAIT_TIMEOUT);
    EXPECT_FALSE(ran);
    EXPECT_EQ(ResumeThread(w.handle()), 1u);
    EXPECT_EQ(w.join(), 42u);
    EXPECT_EQ(seen_id, w.id());
    EXPECT_EQ(GetThreadId(w.handle()), w.id());
    EXPECT_NE(w.id(), GetCurrentThreadId());
    EXPECT_EQ(w.id() % 4, 0u);
}

TEST(EventsMt, SetWakesOneAutoWaiterAndAllManualWaiters) {
    for (BOOL manual : {FALSE, TRUE}) {
        HANDLE e = CreateEventW(nullptr, manual, FALSE, nullptr);
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::atomic<int> woke{0}, started{0};
        auto waiter = [&] {
            if (++started == 3) SetEvent(ready);
            if (WaitForSingleObject(e, 2000) == WAIT_OBJECT_0) ++woke;
            return DWORD{0};
        };
        {
            Worker a(waiter), b(waiter), c(waiter);
            ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
            std::this_thread::sleep_for(20ms);  // let them block
            SetEvent(e);
            if (!manual) {
                // The other two time out.
                a.join();
                b.join();
                c.join();
                EXPECT_EQ(woke, 1);
            }
        }
        if (manual) {
            EXPECT_EQ(woke, 3);
        }
        CloseHandle(e);
        CloseHandle(ready);
    }
}

TEST(EventsMt, PulseReleasesTheWaiterAndLeavesTheEventReset) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> result{0xDEAD};
    {
        Worker w([&] {
            result = WaitForSingleObject(e, INFINITE);
            return DWORD{0};
        });
        // Pulse until the waiter has been released (it may not block yet).
        while (result == 0xDEAD) {
            PulseEvent(e);
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST(MutexesMt, ExclusiveRecursiveAndAbandoned) {
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        // The worker takes it twice, releases once and ends owning it.
        Worker w([&] {
            WaitForSingleObject(m, INFINITE);
            WaitForSingleObject(m, INFINITE);
            ReleaseMutex(m);
            SetEvent(taken);
            WaitForSingleObject(go, INFINITE);
            return DWORD{0};
        });
        WaitForSingleObject(taken, INFINITE);
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
        EXPECT_FALSE(ReleaseMutex(m));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
        SetEvent(go);
        HANDLE both[] = {w.handle(), m};
        // Waiting on the thread and the mutex together: both come at its end.
        EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_ABANDONED_0);
    }
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // no longer abandoned
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(m);
    CloseHandle(taken);
    CloseHandle(go);
}

TEST(ApcsMt, QueuedApcRunsInTheTargetsAlertableWait) {
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> ran_on{0};
    std::atomic<DWORD> result{0};
    static std::atomic<DWORD>* s_ran_on;
    s_ran_on = &ran_on;
    {
        Worker w([&] {
            result = WaitForSingleObjectEx(never, INFINITE, TRUE);
            return DWORD{0};
        });
        ASSERT_TRUE(QueueUserAPC([](ULONG_PTR) { *s_ran_on = GetCurrentThreadId(); }, w.handle(), 0));
        EXPECT_EQ(w.join(), 0u);
        EXPECT_EQ(ran_on, w.id());
    }
    EXPECT_EQ(result, WAIT_IO_COMPLETION);
    CloseHandle(never);
}

class VirtualClock : public ::testing::Test {
protected:
    void SetUp() override {
        machine::ClockConfig c;
        c.mode = machine::ClockMode::virtual_time;
        machine::clock().reset(c);
    }
    void TearDown() override { machine::clock().reset(machine::ClockConfig{}); }
};

// Polls a result for up to 5 s of real time.
DWORD await_result(const std::atomic<DWORD>& r) {
    for (int i = 0; i < 5000 && r == 0xDEAD; ++i) std::this_thread::sleep_for(1ms);
    return r;
}

TEST_F(VirtualClock, TimeOutsPassOnlyWhenTheClockIsAdvanced) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> wait_result{0xDEAD}, sleep_result{0xDEAD};
    std::atomic<int> started{0};
    {
        Worker waiter([&] {
            ++started;
            wait_result = WaitForSingleObject(e, 30000);
            return DWORD{0};
        });
        Worker sleeper([&] {
            ++started;
            sleep_result = SleepEx(500, TRUE);
            return DWORD{0};
        });
        while (started < 2) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);  // both are waiting now
        machine::clock().advance(499ms);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(sleep_result, 0xDEADu);
        machine::clock().advance(1ms);
        EXPECT_EQ(await_result(sleep_result), 0u);
        machine::clock().advance(29499ms);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(wait_result, 0xDEADu);
        machine::clock().advance(1ms);
        EXPECT_EQ(await_result(wait_result), WAIT_TIMEOUT);
        machine::clock().advance(std::chrono::minutes(2));  // releases a waiter that started late
    }
    CloseHandle(e);
}

}  // namespace
