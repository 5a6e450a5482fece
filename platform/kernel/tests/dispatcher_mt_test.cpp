#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kernel/thread.h"
#include "machine/host_priority.h"
#include "kernel_fixture.h"

using namespace std::chrono_literals;

namespace {

using KernelConcurrency = KernelTest;
constexpr int kThreads = 4;

TEST_F(KernelConcurrency, SpinLockUnderContention) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;  // guarded by lock only
    std::atomic<int> try_failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                ++counter;
                KeReleaseSpinLock(&lock, old);
            }
            const KIRQL old = KeRaiseIrqlToDpcLevel();
            for (int i = 0; i < 1000; ++i) {
                if (KeTryToAcquireSpinLockAtDpcLevel(&lock)) {
                    ++counter;
                    KeReleaseSpinLockFromDpcLevel(&lock);
                } else {
                    ++try_failures;
                }
            }
            KeLowerIrql(old);
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter + try_failures.load(), kThreads * 21000L);
    EXPECT_TRUE(KeTestSpinLock(&lock));
}

struct Counted {
    std::atomic<int> runs{0};
    KDPC dpc;
};

TEST_F(KernelConcurrency, DpcInsertedFromManyThreadsRunsOncePerAcceptedInsert) {
    Counted c;
    KeInitializeDpc(&c.dpc, [](PKDPC, PVOID p, PVOID, PVOID) { ++static_cast<Counted*>(p)->runs; }, &c);
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                KIRQL old;
                KeRaiseIrql(kernel::kDeviceIrql, &old);  // as an ISR does
                if (KeInsertQueueDpc(&c.dpc, nullptr, nullptr)) ++accepted;
                KeLowerIrql(old);
            }
        });
    for (auto& t : threads) t.join();
    KeFlushQueuedDpcs();
    EXPECT_EQ(c.runs.load(), accepted.load());
    EXPECT_GT(accepted.load(), 0);
}

TEST_F(KernelConcurrency, MutexSemaphoreAndEventsAcrossThreads) {
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    long guarded = 0;
    KSEMAPHORE items;
    KeInitializeSemaphore(&items, 0, 1000000);
    std::atomic<int> consumed{0};
    KEVENT start;
    KeInitializeEvent(&start, NotificationEvent, FALSE);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            EXPECT_EQ(KeWaitForSingleObject(&start, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
            for (int i = 0; i < 2000; ++i) {
                KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
                KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);  // recursive
                ++guarded;
                KeReleaseMutex(&m, FALSE);
                KeReleaseMutex(&m, FALSE);
            }
            for (int i = 0; i < 500; ++i) {
                EXPECT_EQ(KeWaitForSingleObject(&items, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
                ++consumed;
            }
        });
    KeSetEvent(&start, IO_NO_INCREMENT, FALSE);  // releases every waiter
    for (int i = 0; i < kThreads * 500; ++i) KeReleaseSemaphore(&items, 0, 1, FALSE);
    for (auto& t : threads) t.join();
    EXPECT_EQ(guarded, kThreads * 2000L);
    EXPECT_EQ(consumed.load(), kThreads * 500);
    EXPECT_EQ(KeReadStateSemaphore(&items), 0);
    EXPECT_EQ(KeReadStateMutex(&m), 1);
}

TEST_F(KernelConcurrency, SleepersWakeAtTheirDeadlinesWhileTimersRun) {
    struct Tick {
        KTIMER timer;
        KDPC dpc;
        std::atomic<int> runs{0};
    } tick;
    KeInitializeTimer(&tick.timer);
    KeInitializeDpc(&tick.dpc, [](PKDPC, PVOID p, PVOID, PVOID) {
        auto* t = static_cast<Tick*>(p);
        ++t->runs;
        KeStallExecutionProcessor(50);  // spins from the DPC thread while the test advances
    }, &tick);
    KeSetTimerEx(&tick.timer, relative_ms(1), 1, &tick.dpc);
    std::atomic<int> awake{0};
    std::vector<std::thread> sleepers;
    for (int i = 1; i <= kThreads; ++i)
        sleepers.emplace_back([&, i] {
            const int64_t start = machine::clock().uptime_ns();
            LARGE_INTEGER t = relative_ms(10 * i);
            KeDelayExecutionThread(KernelMode, FALSE, &t);
            EXPECT_GE(machine::clock().uptime_ns() - start, 10'000'000LL * i);
            ++awake;
        });
    for (int step = 0; step < 2000 && awake < kThreads; ++step) advance(1ms);
    for (auto& t : sleepers) t.join();
    KeCancelTimer(&tick.timer);
    KeFlushQueuedDpcs();
    EXPECT_GE(tick.runs.load(), 40);
}

// Waiters are woken once the signaller released the dispatcher lock: those
// past the deferred few are woken at once, and a released thread may end
// before the signaller is done with it.
TEST_F(KernelConcurrency, ThreadsReleasedTogetherMayEndBeforeTheSignallerIsDone) {
    constexpr int kWaiters = 9;
    for (int round = 0; round < 20; ++round) {
        KEVENT go;
        KeInitializeEvent(&go, NotificationEvent, FALSE);
        std::atomic<int> released{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i)
            waiters.emplace_back([&] {
                if (KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr) == STATUS_SUCCESS) ++released;
            });
        for (int i = 0; i < 5000; ++i) {
            int n = 0;
            {
                std::lock_guard g(kernel::dispatcher_lock());
                for (LIST_ENTRY* e = go.Header.WaitListHead.Flink; e != &go.Header.WaitListHead; e = e->Flink) ++n;
            }
            if (n == kWaiters) break;
            std::this_thread::sleep_for(1ms);
        }
        KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
        for (auto& t : waiters) t.join();
        ASSERT_EQ(released.load(), kWaiters) << "round " << round;
    }
}

// A real-time thread stalling on a word that a normal thread on the same
// processor is about to set: the stall lets the setter run (a real-time
// spinner alone would hold the processor until the host throttled it).
TEST_F(KernelConcurrency, AStallingRealTimeWaiterLetsANormalThreadOnItsProcessorRun) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    std::atomic<bool> waiting{false}, set{false}, refused{false};
    std::chrono::steady_clock::duration waited{};
    std::thread waiter([&] {
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        if (!machine::priority::enter_band(machine::priority::Band::dpc)) {
            refused = true;
            return;
        }
        const auto from = std::chrono::steady_clock::now();
        waiting = true;
        while (!set.load()) KeStallExecutionProcessor(1);
        waited = std::chrono::steady_clock::now() - from;
    });
    std::thread setter([&] {
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        while (!waiting && !refused) std::this_thread::sleep_for(100us);
        set = true;
    });
    setter.join();
    waiter.join();
    if (refused) GTEST_SKIP() << "the host refuses real-time priorities";
    EXPECT_LT(waited, 100ms) << "the waiter held its processor";
}

}  // namespace
