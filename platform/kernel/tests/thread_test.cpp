#include <atomic>
#include <thread>

#include "kernel/thread.h"
#include "machine/host_priority.h"
#include "kernel_fixture.h"

namespace {

using ThreadTest = KernelTest;

struct Seen {
    KIRQL irql = 0xFF;
    KPRIORITY priority = -1;
    HANDLE id = nullptr;
    BOOLEAN system = FALSE;
};

PVOID start(PKSTART_ROUTINE routine, PVOID ctx, CLIENT_ID* cid = nullptr) {
    HANDLE h = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, cid, routine, ctx), STATUS_SUCCESS);
    PVOID t = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &t, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    return t;
}

void join(PVOID t) {
    EXPECT_EQ(KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(t);
}

TEST_F(ThreadTest, SystemThreadRunsAtPassiveAndSignalsAtExit) {
    Seen seen;
    CLIENT_ID cid{};
    PVOID t = start([](PVOID p) {
        auto* s = static_cast<Seen*>(p);
        s->irql = KeGetCurrentIrql();
        s->priority = KeQueryPriorityThread(KeGetCurrentThread());
        s->id = PsGetCurrentThreadId();
        s->system = PsIsSystemThread(PsGetCurrentThread());
        PsTerminateSystemThread(STATUS_CANCELLED);
        s->irql = 0xEE;  // not reached
    }, &seen, &cid);
    join(t);
    EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
    EXPECT_EQ(seen.priority, 8);
    EXPECT_TRUE(seen.system);
    EXPECT_EQ(seen.id, cid.UniqueThread);
    EXPECT_EQ(cid.UniqueProcess, reinterpret_cast<HANDLE>(kSystemProcessId));
    EXPECT_NE(seen.id, PsGetCurrentThreadId());
    EXPECT_FALSE(PsIsSystemThread(PsGetCurrentThread()));
    EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);  // not a system thread
    EXPECT_EQ(kernel::object_reference_count(), 0u);
}

// A raised thread runs in the host's real-time class (above normal work)
// and one put back to 8 in its normal class; read back from the host.
TEST_F(ThreadTest, PriorityReachesTheHostScheduler) {
    namespace prio = machine::priority;
    if (!prio::realtime_allowed()) GTEST_SKIP() << "the host allows no real-time class here";
    struct Shared {
        KEVENT go, seen;
        std::atomic<int> tid{0};
    } sh;
    KeInitializeEvent(&sh.go, SynchronizationEvent, FALSE);
    KeInitializeEvent(&sh.seen, SynchronizationEvent, FALSE);
    PVOID t = start([](PVOID p) {
        auto* s = static_cast<Shared*>(p);
        s->tid = prio::current_tid();
        KeSetEvent(&s->seen, 0, FALSE);
        KeWaitForSingleObject(&s->go, Executive, KernelMode, FALSE, nullptr);
    }, &sh);
    auto* kt = static_cast<PKTHREAD>(t);
    KeSetPriorityThread(kt, 24);
    KeWaitForSingleObject(&sh.seen, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(prio::read(sh.tid), prio::for_level(24));
    EXPECT_TRUE(prio::read(sh.tid).realtime());
    KeSetPriorityThread(kt, 8);
    EXPECT_EQ(prio::read(sh.tid), prio::for_level(8));
    EXPECT_FALSE(prio::read(sh.tid).realtime());
    KeSetEvent(&sh.go, 0, FALSE);
    join(t);
}

TEST_F(ThreadTest, ExitStatusPriorityAndReferences) {
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    PVOID t = start([](PVOID e) {
        KeWaitForSingleObject(e, Executive, KernelMode, FALSE, nullptr);
    }, &go);
    auto* kt = static_cast<PKTHREAD>(t);
    EXPECT_EQ(PsGetThreadExitStatus(kt), STATUS_PENDING);
    EXPECT_EQ(KeSetPriorityThread(kt, LOW_REALTIME_PRIORITY), 8);
    EXPECT_EQ(KeQueryPriorityThread(kt), LOW_REALTIME_PRIORITY);
    ObReferenceObject(t);
    EXPECT_EQ(kernel::object_reference_count(), 2u);
    KeSetEvent(&go, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(PsGetThreadExitStatus(kt), STATUS_SUCCESS);
    ObDereferenceObject(t);
    ObDereferenceObject(t);
    EXPECT_EQ(kernel::object_reference_count(), 0u);
    EXPECT_EQ(bug_check_code_of([&] { ObDereferenceObject(t); }), REFERENCE_BY_POINTER);
}

TEST_F(ThreadTest, HandleLookups) {
    PVOID obj = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(0x7777), 0, nullptr, KernelMode, &obj, nullptr),
              STATUS_INVALID_HANDLE);
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, SYNCHRONIZE, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr), STATUS_SUCCESS);
    _OBJECT_TYPE key{"Key"};
    EXPECT_EQ(ObReferenceObjectByHandle(h, 0, &key, KernelMode, &obj, nullptr), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(ObReferenceObjectByHandle(h, DELETE, nullptr, UserMode, &obj, nullptr), STATUS_ACCESS_DENIED);
    OBJECT_HANDLE_INFORMATION info{};
    ASSERT_EQ(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, UserMode, &obj, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.GrantedAccess, SYNCHRONIZE);
    ZwClose(h);
    HANDLE other;
    EXPECT_EQ(PsCreateSystemThread(&other, 0, nullptr, reinterpret_cast<HANDLE>(8), nullptr, [](PVOID) {}, nullptr),
              STATUS_NOT_SUPPORTED);
    join(obj);
}

TEST(ThreadBoot, ThreadEndingAtRaisedLevelOrRaisingStopsTheMachine) {
    struct Case {
        PKSTART_ROUTINE routine;
        ULONG code;
        const char* text;
    };
    const Case cases[] = {
        {[](PVOID) { KeRaiseIrqlToDpcLevel(); }, IRQL_UNEXPECTED_VALUE, "a system thread ended at DISPATCH_LEVEL"},
        {[](PVOID lock) {
             KIRQL old;
             KeAcquireSpinLock(static_cast<PKSPIN_LOCK>(lock), &old);
             KeAcquireSpinLockAtDpcLevel(static_cast<PKSPIN_LOCK>(lock));
         },
         SPIN_LOCK_ALREADY_OWNED, "KeAcquireSpinLockAtDpcLevel of a spin lock the thread already holds"},
        {[](PVOID) { ExRaiseStatus(STATUS_ACCESS_VIOLATION); }, SYSTEM_THREAD_EXCEPTION_NOT_HANDLED,
         "a system thread raised a status it did not handle"},
    };
    for (const Case& c : cases) {
        kernel::boot();
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        HANDLE h;
        ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, c.routine, &lock), STATUS_SUCCESS);
        PVOID t;
        ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &t, nullptr);
        ZwClose(h);
        KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(t);
        const kernel::ShutdownReport r = kernel::shutdown();
        ASSERT_TRUE(r.crash) << c.text;
        EXPECT_EQ(r.crash->code(), c.code);
        EXPECT_NE(r.crash->text().find(c.text), std::string::npos) << r.crash->text();
    }
}

TEST(ThreadBoot, HostThreadEndingAtRaisedLevelIsRecorded) {
    kernel::boot();
    std::thread([] { KeRaiseIrqlToDpcLevel(); }).join();
    const kernel::ShutdownReport r = kernel::shutdown();
    ASSERT_TRUE(r.crash);
    EXPECT_EQ(r.crash->code(), IRQL_UNEXPECTED_VALUE);
    EXPECT_NE(r.crash->text().find("a thread ended at DISPATCH_LEVEL"), std::string::npos) << r.crash->text();
}

}  // namespace
