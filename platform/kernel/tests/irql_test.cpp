#include <functional>

#include "kernel/ex.h"
#include "kernel/ke.h"
#include "kernel/thread.h"
#include "ke/ke_internal.h"
#include "kernel_fixture.h"

namespace {

using IrqlTest = KernelTest;

LARGE_INTEGER li(LONGLONG v) {
    LARGE_INTEGER x;
    x.QuadPart = v;
    return x;
}

void idle_thread(PVOID) {}

// A raised status reaches the __except block with its code; without one the
// block does not run, and a status raised in a nested call unwinds to it.
TEST_F(IrqlTest, StructuredExceptionsCatchARaisedStatus) {
    auto guarded = [](bool raise) -> NTSTATUS {
        NTSTATUS s = STATUS_SUCCESS;
        __try {
            if (raise) [] { ExRaiseStatus(STATUS_ACCESS_VIOLATION); }();
            s = STATUS_MORE_ENTRIES;
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            s = GetExceptionCode();
        }
        return s;
    };
    EXPECT_EQ(guarded(true), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(guarded(false), STATUS_MORE_ENTRIES);
}

// Each call at each level: the bug check it must raise, or 0 where allowed.
TEST_F(IrqlTest, RulesPerLevel) {
    KEVENT signalled;
    KeInitializeEvent(&signalled, NotificationEvent, TRUE);
    KSPIN_LOCK lock;
    struct Case {
        const char* what;
        std::function<void()> call;
        ULONG at[4];  // PASSIVE, APC, DISPATCH, device level
    };
    const ULONG NLE = IRQL_NOT_LESS_OR_EQUAL, NGE = IRQL_NOT_GREATER_OR_EQUAL, BPC = BAD_POOL_CALLER;
    const Case cases[] = {
        {"wait with a time-out",
         [&] {
             LARGE_INTEGER t = li(-10);
             KeWaitForSingleObject(&signalled, Executive, KernelMode, FALSE, &t);
         },
         {0, 0, NLE, NLE}},
        {"wait without a time-out",
         [&] { KeWaitForSingleObject(&signalled, Executive, KernelMode, FALSE, nullptr); },
         {0, 0, NLE, NLE}},
        {"wait with a zero time-out",
         [&] {
             LARGE_INTEGER t = li(0);
             KeWaitForSingleObject(&signalled, Executive, KernelMode, FALSE, &t);
         },
         {0, 0, 0, NLE}},
        {"delay",
         [&] {
             LARGE_INTEGER t = li(1);  // absolute, long past
             KeDelayExecutionThread(KernelMode, FALSE, &t);
         },
         {0, 0, NLE, NLE}},
        {"stall", [&] { KeStallExecutionProcessor(5); }, {0, 0, 0, 0}},
        {"paged pool",
         [&] { ExFreePoolWithTag(ExAllocatePoolWithTag(PagedPool, 8, 'T'), 'T'); },
         {0, 0, BPC, BPC}},
        {"non-paged pool",
         [&] { ExFreePoolWithTag(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, 'T'), 'T'); },
         {0, 0, 0, BPC}},
        {"spin lock",
         [&] {
             KeInitializeSpinLock(&lock);
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
             KeReleaseSpinLock(&lock, old);
         },
         {0, 0, 0, NLE}},
        {"spin lock at DPC level",
         [&] {
             KeInitializeSpinLock(&lock);
             KeAcquireSpinLockAtDpcLevel(&lock);
             KeReleaseSpinLockFromDpcLevel(&lock);
         },
         {NGE, NGE, 0, 0}},
        {"set event", [&] { KeSetEvent(&signalled, IO_NO_INCREMENT, FALSE); }, {0, 0, 0, NLE}},
        {"flush DPCs", [&] { KeFlushQueuedDpcs(); }, {0, NLE, NLE, NLE}},
        {"create a system thread",
         [&] {
             HANDLE h;
             PVOID t;
             if (NT_SUCCESS(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, idle_thread, nullptr))) {
                 ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &t, nullptr);
                 ZwClose(h);
                 KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
                 ObDereferenceObject(t);
             }
         },
         {0, NLE, NLE, NLE}},
        {"registry-style rule", [&] { kernel::require_passive("ZwOpenKey"); }, {0, NLE, NLE, NLE}},
        {"paged code", [&] { PAGED_CODE(); }, {0, 0, NLE, NLE}},
    };
    const KIRQL levels[4] = {PASSIVE_LEVEL, APC_LEVEL, DISPATCH_LEVEL, kernel::kDeviceIrql};
    for (const Case& c : cases)
        for (int i = 0; i < 4; ++i) {
            KIRQL old;
            KeRaiseIrql(levels[i], &old);
            const ULONG code = bug_check_code_of(c.call);
            EXPECT_EQ(code, c.at[i]) << c.what << " at " << kernel::irql_name(levels[i]);
            EXPECT_EQ(KeGetCurrentIrql(), levels[i]) << c.what << ": the level changed";
            kernel::reset_current_cpu();
        }
}

TEST_F(IrqlTest, RaiseAndLowerInTheWrongDirection) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    try {
        KeRaiseIrql(APC_LEVEL, &old);
        ADD_FAILURE();
    } catch (const kernel::BugCheck& b) {
        EXPECT_EQ(b.code(), IRQL_NOT_GREATER_OR_EQUAL);
        EXPECT_EQ(b.text(), "IRQL_NOT_GREATER_OR_EQUAL (0x00000009): KeRaiseIrql to APC_LEVEL from the higher DISPATCH_LEVEL");
    }
    KeLowerIrql(APC_LEVEL);
    EXPECT_EQ(bug_check_code_of([] { KeLowerIrql(DISPATCH_LEVEL); }), IRQL_NOT_LESS_OR_EQUAL);
    EXPECT_EQ(KeRaiseIrqlToDpcLevel(), APC_LEVEL);
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(IrqlTest, WaitWithTimeOutAtDispatchNamesTheRule) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    const KIRQL old = KeRaiseIrqlToDpcLevel();
    LARGE_INTEGER t = li(-10000);
    try {
        KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
        ADD_FAILURE();
    } catch (const kernel::BugCheck& b) {
        EXPECT_EQ(b.text(), "IRQL_NOT_LESS_OR_EQUAL (0x0000000A): KeWaitForSingleObject with a time-out at DISPATCH_LEVEL");
        EXPECT_EQ(b.params()[0], DISPATCH_LEVEL);
    }
    KeLowerIrql(old);
}

TEST_F(IrqlTest, SpinLockMisuse) {
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KIRQL old;
    KeAcquireSpinLock(&a, &old);
    EXPECT_FALSE(KeTestSpinLock(&a));
    EXPECT_EQ(bug_check_code_of([&] { KIRQL o2; KeAcquireSpinLock(&a, &o2); }), SPIN_LOCK_ALREADY_OWNED);
    EXPECT_EQ(bug_check_code_of([&] { KeAcquireSpinLockAtDpcLevel(&a); }), SPIN_LOCK_ALREADY_OWNED);
    EXPECT_EQ(bug_check_code_of([&] { KeReleaseSpinLockFromDpcLevel(&b); }), SPIN_LOCK_NOT_OWNED);
    EXPECT_EQ(bug_check_code_of([&] { KeReleaseSpinLock(&a, CLOCK_LEVEL); }), IRQL_NOT_LESS_OR_EQUAL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&b));
    EXPECT_EQ(bug_check_code_of([&] { KeTryToAcquireSpinLockAtDpcLevel(&b); }), SPIN_LOCK_ALREADY_OWNED);
    KeReleaseSpinLockFromDpcLevel(&b);
    KeReleaseSpinLock(&a, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&a));
    EXPECT_EQ(bug_check_code_of([&] { KeReleaseSpinLock(&a, PASSIVE_LEVEL); }), SPIN_LOCK_NOT_OWNED);
}

struct InterlockedCase {
    const char* what;
    std::function<LONG64(LONG volatile*, LONG64 volatile*)> op;
    LONG64 result;
    LONG after32;
    LONG64 after64;
};

TEST(Interlocked, ReturnValuesAsWindowsReturnsThem) {
    const InterlockedCase cases[] = {
        {"Increment", [](auto* l, auto*) { return InterlockedIncrement(l); }, 8, 8, 0x100000000LL},
        {"Decrement", [](auto* l, auto*) { return InterlockedDecrement(l); }, 6, 6, 0x100000000LL},
        {"Exchange", [](auto* l, auto*) { return InterlockedExchange(l, 3); }, 7, 3, 0x100000000LL},
        {"CompareExchange hit", [](auto* l, auto*) { return InterlockedCompareExchange(l, 9, 7); }, 7, 9, 0x100000000LL},
        {"CompareExchange miss", [](auto* l, auto*) { return InterlockedCompareExchange(l, 9, 8); }, 7, 7, 0x100000000LL},
        {"ExchangeAdd", [](auto* l, auto*) { return InterlockedExchangeAdd(l, -10); }, 7, -3, 0x100000000LL},
        {"Or", [](auto* l, auto*) { return InterlockedOr(l, 0x10); }, 7, 0x17, 0x100000000LL},
        {"And", [](auto* l, auto*) { return InterlockedAnd(l, 6); }, 7, 6, 0x100000000LL},
        {"Increment64", [](auto*, auto* q) { return InterlockedIncrement64(q); }, 0x100000001LL, 7, 0x100000001LL},
        {"Decrement64", [](auto*, auto* q) { return InterlockedDecrement64(q); }, 0xFFFFFFFFLL, 7, 0xFFFFFFFFLL},
        {"Exchange64", [](auto*, auto* q) { return InterlockedExchange64(q, -1); }, 0x100000000LL, 7, -1},
        {"CompareExchange64", [](auto*, auto* q) { return InterlockedCompareExchange64(q, 5, 0x100000000LL); },
         0x100000000LL, 7, 5},
        {"ExchangeAdd64", [](auto*, auto* q) { return InterlockedExchangeAdd64(q, 0x100000000LL); }, 0x100000000LL, 7,
         0x200000000LL},
        {"Or64", [](auto*, auto* q) { return InterlockedOr64(q, 1); }, 0x100000000LL, 7, 0x100000001LL},
        {"And64", [](auto*, auto* q) { return InterlockedAnd64(q, 0xFFFFFFFFLL); }, 0x100000000LL, 7, 0},
    };
    for (const auto& c : cases) {
        LONG v32 = 7;
        LONG64 v64 = 0x100000000LL;
        EXPECT_EQ(c.op(&v32, &v64), c.result) << c.what;
        EXPECT_EQ(v32, c.after32) << c.what;
        EXPECT_EQ(v64, c.after64) << c.what;
    }
    int x = 1, y = 2;
    PVOID p = &x;
    EXPECT_EQ(InterlockedExchangePointer(&p, &y), &x);
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &x, &x), &y);  // miss
    EXPECT_EQ(p, &y);
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &x, &y), &y);  // hit
    EXPECT_EQ(p, &x);
}

}  // namespace
