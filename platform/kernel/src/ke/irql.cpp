// IRQL per thread, spin locks, and the calling thread's kernel identity.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ke/ke_internal.h"
#include "machine/host_priority.h"

namespace kernel {
namespace {

std::atomic<uintptr_t> g_next_thread_id{0x100};

struct Tls {
    Cpu cpu;
    std::shared_ptr<ThreadObj> thread;
    bool adopted = false;
    ~Tls() {
        if (thread && !adopted) return;  // system and DPC threads check their own end
        // A host thread ending at a raised level: recorded, never aborted
        // (this runs at thread exit, where nothing can catch).
        if (cpu.irql != PASSIVE_LEVEL || cpu.spin_locks_held)
            record_crash(BugCheck(IRQL_UNEXPECTED_VALUE, {cpu.irql, static_cast<ULONG_PTR>(cpu.spin_locks_held), 0, 0},
                                  bug_check_text(IRQL_UNEXPECTED_VALUE,
                                                 "a thread ended at " + irql_name(cpu.irql) +
                                                     (cpu.spin_locks_held ? " holding a spin lock" : ""))));
        if (thread) thread_exited(*thread);
    }
};

Tls& tls() {
    thread_local Tls t;
    return t;
}

ULONG_PTR lock_token() { return reinterpret_cast<ULONG_PTR>(&tls()) | 1; }

std::atomic_ref<ULONG_PTR> lock_word(PKSPIN_LOCK lock) { return std::atomic_ref<ULONG_PTR>(*lock); }

void acquire_at_dpc(PKSPIN_LOCK lock, const char* routine) {
    const ULONG_PTR me = lock_token();
    auto word = lock_word(lock);
    if (word.load(std::memory_order_relaxed) == me)
        bug_check(SPIN_LOCK_ALREADY_OWNED, std::string(routine) + " of a spin lock the thread already holds",
                  reinterpret_cast<ULONG_PTR>(lock));
    for (unsigned spins = 0;; ++spins) {
        ULONG_PTR expected = 0;
        if (word.compare_exchange_weak(expected, me, std::memory_order_acquire, std::memory_order_relaxed)) break;
        // Bounded spinning: a real-time waiter yields only to its equals,
        // so after a while it sleeps to let a holder on its processor run.
        if (spins >= 4096)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        else if (spins >= 64)
            std::this_thread::yield();
    }
    ++cpu().spin_locks_held;
}

void check_owned(PKSPIN_LOCK lock, const char* routine) {
    if (lock_word(lock).load(std::memory_order_relaxed) != lock_token())
        bug_check(SPIN_LOCK_NOT_OWNED, std::string(routine) + " of a spin lock the thread does not hold",
                  reinterpret_cast<ULONG_PTR>(lock));
}

void release(PKSPIN_LOCK lock) {
    lock_word(lock).store(0, std::memory_order_release);
    --cpu().spin_locks_held;
}

}  // namespace

ThreadObj::ThreadObj() {
    kthread.Header.Type = ThreadObject;
    kthread.Header.Size = sizeof(_KTHREAD) / 4;
    kthread.Header.SignalState = 0;
    InitializeListHead(&kthread.Header.WaitListHead);
    kthread.Object = this;
    InitializeListHead(&owned_mutexes);
    id = reinterpret_cast<HANDLE>(g_next_thread_id.fetch_add(4));
}

Cpu& cpu() { return tls().cpu; }

ThreadObj& current_thread() { return *current_thread_ref(); }

std::shared_ptr<ThreadObj> current_thread_ref() {
    Tls& t = tls();
    if (!t.thread) {
        t.thread = std::make_shared<ThreadObj>();
        t.thread->host_tid.store(machine::priority::current_tid());
        t.adopted = true;
    }
    return t.thread;
}

void bind_current_thread(std::shared_ptr<ThreadObj> thread) {
    Tls& t = tls();
    thread->host_tid.store(machine::priority::current_tid());
    t.thread = std::move(thread);
    t.adopted = false;
}

void reset_current_cpu() {
    if (tls().cpu.dpc_requested) {
        tls().cpu.irql = DISPATCH_LEVEL;  // an ending thread runs none of them itself
        deliver_requested_dpcs();
    }
    tls().cpu = Cpu{};
}

void require_irql_at_most(KIRQL max, const char* routine) {
    const KIRQL cur = cpu().irql;
    if (cur > max)
        bug_check(IRQL_NOT_LESS_OR_EQUAL,
                  std::string(routine) + " at " + irql_name(cur) + " (allowed up to " + irql_name(max) + ")", cur,
                  max);
}

void require_irql_at_least(KIRQL min, const char* routine) {
    const KIRQL cur = cpu().irql;
    if (cur < min)
        bug_check(IRQL_NOT_GREATER_OR_EQUAL,
                  std::string(routine) + " at " + irql_name(cur) + " (needs at least " + irql_name(min) + ")", cur,
                  min);
}

}  // namespace kernel

using kernel::cpu;

KIRQL KeGetCurrentIrql() { return cpu().irql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    const KIRQL cur = cpu().irql;
    if (NewIrql > HIGH_LEVEL)
        kernel::bug_check(IRQL_NOT_LESS_OR_EQUAL, "KeRaiseIrql to " + kernel::irql_name(NewIrql) + ", above HIGH_LEVEL",
                          NewIrql, cur);
    if (NewIrql < cur)
        kernel::bug_check(IRQL_NOT_GREATER_OR_EQUAL,
                          "KeRaiseIrql to " + kernel::irql_name(NewIrql) + " from the higher " + kernel::irql_name(cur),
                          NewIrql, cur);
    *OldIrql = cur;
    cpu().irql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql) {
    const KIRQL cur = cpu().irql;
    if (NewIrql > cur)
        kernel::bug_check(IRQL_NOT_LESS_OR_EQUAL,
                          "KeLowerIrql to " + kernel::irql_name(NewIrql) + " from the lower " + kernel::irql_name(cur),
                          NewIrql, cur);
    cpu().irql = NewIrql;
    kernel::irql_lowered(NewIrql);
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) { *OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock); }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "KeAcquireSpinLock");
    if (kernel::lock_word(SpinLock).load(std::memory_order_relaxed) == kernel::lock_token())
        kernel::bug_check(SPIN_LOCK_ALREADY_OWNED, "KeAcquireSpinLock of a spin lock the thread already holds",
                          reinterpret_cast<ULONG_PTR>(SpinLock));
    const KIRQL old = KeRaiseIrqlToDpcLevel();
    kernel::acquire_at_dpc(SpinLock, "KeAcquireSpinLock");
    return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    const KIRQL cur = cpu().irql;
    if (NewIrql > cur)
        kernel::bug_check(IRQL_NOT_LESS_OR_EQUAL,
                          "KeReleaseSpinLock to " + kernel::irql_name(NewIrql) + ", above the current " +
                              kernel::irql_name(cur),
                          NewIrql, cur);
    kernel::check_owned(SpinLock, "KeReleaseSpinLock");
    kernel::release(SpinLock);
    cpu().irql = NewIrql;
    kernel::irql_lowered(NewIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    kernel::require_irql_at_least(DISPATCH_LEVEL, "KeAcquireSpinLockAtDpcLevel");
    kernel::acquire_at_dpc(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    kernel::require_irql_at_least(DISPATCH_LEVEL, "KeReleaseSpinLockFromDpcLevel");
    kernel::check_owned(SpinLock, "KeReleaseSpinLockFromDpcLevel");
    kernel::release(SpinLock);
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    kernel::require_irql_at_least(DISPATCH_LEVEL, "KeTryToAcquireSpinLockAtDpcLevel");
    const ULONG_PTR me = kernel::lock_token();
    auto word = kernel::lock_word(SpinLock);
    if (word.load(std::memory_order_relaxed) == me)
        kernel::bug_check(SPIN_LOCK_ALREADY_OWNED, "KeTryToAcquireSpinLockAtDpcLevel of a spin lock the thread already holds",
                          reinterpret_cast<ULONG_PTR>(SpinLock));
    ULONG_PTR expected = 0;
    if (!word.compare_exchange_strong(expected, me, std::memory_order_acquire, std::memory_order_relaxed)) return FALSE;
    ++cpu().spin_locks_held;
    return TRUE;
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) {
    return kernel::lock_word(SpinLock).load(std::memory_order_relaxed) == 0 ? TRUE : FALSE;
}
