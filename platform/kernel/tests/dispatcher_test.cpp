#include <atomic>
#include <thread>

#include "kernel/thread.h"
#include "kernel_fixture.h"

using namespace std::chrono_literals;

namespace {

using DispatcherTest = KernelTest;

NTSTATUS poll(PVOID object) {
    LARGE_INTEGER zero{};
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

NTSTATUS poll_multiple(std::initializer_list<PVOID> objects, WAIT_TYPE type) {
    PVOID list[THREAD_WAIT_OBJECTS];
    ULONG n = 0;
    for (PVOID o : objects) list[n++] = o;
    LARGE_INTEGER zero{};
    return KeWaitForMultipleObjects(n, list, type, Executive, KernelMode, FALSE, &zero, nullptr);
}

TEST_F(DispatcherTest, EventsOfBothKinds) {
    KEVENT n, s;
    KeInitializeEvent(&n, NotificationEvent, FALSE);
    KeInitializeEvent(&s, SynchronizationEvent, FALSE);
    EXPECT_EQ(poll(&n), STATUS_TIMEOUT);
    EXPECT_EQ(KeSetEvent(&n, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&n, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(poll(&n), STATUS_SUCCESS);
    EXPECT_EQ(poll(&n), STATUS_SUCCESS);  // stays signalled
    EXPECT_EQ(KeResetEvent(&n), 1);
    EXPECT_EQ(KeReadStateEvent(&n), 0);

    KeSetEvent(&s, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeReadStateEvent(&s), 1);
    EXPECT_EQ(poll(&s), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&s), 0);  // one wait consumed it
    EXPECT_EQ(poll(&s), STATUS_TIMEOUT);
    KeSetEvent(&s, IO_NO_INCREMENT, FALSE);
    KeClearEvent(&s);
    EXPECT_EQ(poll(&s), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, WaitAnyAndWaitAll) {
    KEVENT a, b, c;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, TRUE);
    KeInitializeEvent(&c, NotificationEvent, TRUE);
    EXPECT_EQ(poll_multiple({&a, &b, &c}, WaitAny), STATUS_WAIT_0 + 1);
    EXPECT_EQ(KeReadStateEvent(&b), 0);
    EXPECT_EQ(poll_multiple({&a, &b, &c}, WaitAny), STATUS_WAIT_0 + 2);
    KeSetEvent(&b, 0, FALSE);
    EXPECT_EQ(poll_multiple({&a, &b}, WaitAll), STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&b), 1);  // a failed WaitAll takes nothing
    KeSetEvent(&a, 0, FALSE);
    EXPECT_EQ(poll_multiple({&a, &b}, WaitAll), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&b), 0);
    EXPECT_EQ(KeReadStateEvent(&a), 1);

    // More objects than the thread's own wait blocks need an array.
    KEVENT e[5];
    PVOID list[5];
    for (int i = 0; i < 5; ++i) {
        KeInitializeEvent(&e[i], NotificationEvent, i == 4);
        list[i] = &e[i];
    }
    LARGE_INTEGER zero{};
    KWAIT_BLOCK blocks[5];
    EXPECT_EQ(KeWaitForMultipleObjects(5, list, WaitAny, Executive, KernelMode, FALSE, &zero, blocks), STATUS_WAIT_0 + 4);
    EXPECT_EQ(bug_check_code_of([&] {
                  KeWaitForMultipleObjects(5, list, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr);
              }),
              MAXIMUM_WAIT_OBJECTS_EXCEEDED);
}

TEST_F(DispatcherTest, BlockedWaitersAreSatisfiedAtTheSet) {
    KEVENT s, n;
    KeInitializeEvent(&s, SynchronizationEvent, FALSE);
    KeInitializeEvent(&n, NotificationEvent, FALSE);
    std::atomic<NTSTATUS> first{STATUS_PENDING}, second{STATUS_PENDING};
    std::thread t1([&] { first = KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, nullptr); });
    ASSERT_TRUE(wait_for_waiter(&s.Header));
    // The waiter takes the event at once: its state stays 0.
    EXPECT_EQ(KeSetEvent(&s, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeReadStateEvent(&s), 0);
    t1.join();
    EXPECT_EQ(first.load(), STATUS_SUCCESS);

    // WaitAll completes only when both are signalled.
    PVOID both[2] = {&s, &n};
    std::thread t2([&] {
        second = KeWaitForMultipleObjects(2, both, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
    });
    ASSERT_TRUE(wait_for_waiter(&n.Header));
    KeSetEvent(&s, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeReadStateEvent(&s), 1);
    EXPECT_EQ(second.load(), STATUS_PENDING);
    KeSetEvent(&n, IO_NO_INCREMENT, FALSE);
    t2.join();
    EXPECT_EQ(second.load(), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&s), 0);
}

TEST_F(DispatcherTest, MutexIsRecursiveForItsOwner) {
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    EXPECT_EQ(KeReadStateMutex(&m), 1);
    EXPECT_EQ(KeWaitForMutexObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateMutex(&m), -1);
    EXPECT_EQ(m.OwnerThread, KeGetCurrentThread());
    std::atomic<NTSTATUS> other{STATUS_PENDING};
    std::thread([&] { other = poll(&m); }).join();
    EXPECT_EQ(other.load(), STATUS_TIMEOUT);
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), -1);
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), 0);
    EXPECT_EQ(KeReadStateMutex(&m), 1);
    EXPECT_EQ(m.OwnerThread, nullptr);
    try {
        KeReleaseMutex(&m, FALSE);
        ADD_FAILURE();
    } catch (const kernel::BugCheck& b) {
        EXPECT_EQ(b.code(), THREAD_NOT_MUTEX_OWNER);
        EXPECT_NE(b.text().find("STATUS_MUTANT_NOT_OWNED"), std::string::npos);
    }
}

TEST_F(DispatcherTest, MutexTimeOutRunsOnVirtualTime) {
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    ASSERT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    const auto real_start = std::chrono::steady_clock::now();
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread waiter([&] {
        LARGE_INTEGER t = relative_ms(30000);
        result = KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &t);
    });
    ASSERT_TRUE(wait_for_waiter(&m.Header));
    advance(29999ms);
    EXPECT_TRUE(wait_for_waiter(&m.Header));
    EXPECT_EQ(result.load(), STATUS_PENDING);
    advance(1ms);
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 5s);
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), 0);
}

TEST_F(DispatcherTest, AbandonedMutexCountsAsAcquired) {
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    // A host thread and a system thread that end owning the mutex.
    std::thread([&] { ASSERT_EQ(poll(&m), STATUS_SUCCESS); }).join();
    EXPECT_EQ(m.OwnerThread, nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_ABANDONED);
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), 0);
    EXPECT_EQ(poll(&m), STATUS_SUCCESS);  // abandoned only once
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), 0);

    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                   [](PVOID p) { poll(p); }, &m),
              STATUS_SUCCESS);
    PVOID thread;
    ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
    ZwClose(h);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    PVOID list[2] = {&never, &m};
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForMultipleObjects(2, list, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_ABANDONED_WAIT_0 + 1);
    ObDereferenceObject(thread);
    KeReleaseMutex(&m, FALSE);
}

TEST_F(DispatcherTest, TimeOutsRelativeAndAbsolute) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER past;
    past.QuadPart = now.QuadPart - 1;
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
    std::atomic<NTSTATUS> rel{STATUS_PENDING}, abs{STATUS_PENDING};
    std::thread t1([&] {
        LARGE_INTEGER t = relative_ms(10);
        rel = KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
    });
    std::thread t2([&] {
        LARGE_INTEGER t;
        t.QuadPart = now.QuadPart + 20 * 10000;  // absolute: 20 ms from now
        abs = KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
    });
    ASSERT_TRUE(wait_for_waiter(&e.Header));
    while (true) {  // both blocked
        std::lock_guard g(kernel::dispatcher_lock());
        if (e.Header.WaitListHead.Flink->Flink != &e.Header.WaitListHead) break;
    }
    advance(10ms);
    t1.join();
    EXPECT_EQ(rel.load(), STATUS_TIMEOUT);
    EXPECT_EQ(abs.load(), STATUS_PENDING);
    advance(10ms);
    t2.join();
    EXPECT_EQ(abs.load(), STATUS_TIMEOUT);
}

TEST_F(DispatcherTest, DelayAndStallRunOnTheClock) {
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        LARGE_INTEGER t = relative_ms(50);
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        done = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done.load());
    for (int i = 0; i < 100 && !done; ++i) {
        advance(1ms);
        std::this_thread::sleep_for(1ms);
    }
    sleeper.join();
    EXPECT_GE(machine::clock().uptime_ns(), 50'000'000);
    const int64_t before = machine::clock().uptime_ns();
    KeStallExecutionProcessor(250);
    EXPECT_EQ(machine::clock().uptime_ns() - before, 250'000);
}

TEST_F(DispatcherTest, Semaphore) {
    KSEMAPHORE s;
    KeInitializeSemaphore(&s, 1, 2);
    EXPECT_EQ(poll(&s), STATUS_SUCCESS);
    EXPECT_EQ(poll(&s), STATUS_TIMEOUT);
    EXPECT_EQ(KeReleaseSemaphore(&s, 0, 2, FALSE), 0);
    EXPECT_EQ(KeReadStateSemaphore(&s), 2);
    try {
        KeReleaseSemaphore(&s, 0, 1, FALSE);
        ADD_FAILURE();
    } catch (const NtStatusException& e) {
        EXPECT_EQ(e.status, STATUS_SEMAPHORE_LIMIT_EXCEEDED);
    }
    EXPECT_EQ(KeReadStateSemaphore(&s), 2);
}

}  // namespace
