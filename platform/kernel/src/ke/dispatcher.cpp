// Dispatcher objects (events, mutexes, semaphores; timers and threads are
// signalled from their own sources) and the waits on them.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ke/ke_internal.h"
#include "machine/clock.h"

namespace kernel {
namespace {

void init_header(DISPATCHER_HEADER* h, UCHAR type, UCHAR size, LONG state) {
    h->Type = type;
    h->Spare = 0;
    h->Size = size;
    h->Inserted = 0;
    h->SignalState = state;
    InitializeListHead(&h->WaitListHead);
}

bool signalled_for(DISPATCHER_HEADER* h, ThreadObj& t) {
    if (h->Type == MutantObject)
        return h->SignalState > 0 || reinterpret_cast<KMUTANT*>(h)->OwnerThread == &t.kthread;
    return h->SignalState > 0;
}

// Takes what a satisfied wait takes from the object; true when it acquired
// an abandoned mutex.
bool consume(DISPATCHER_HEADER* h, ThreadObj& t) {
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        h->SignalState = 0;
        return false;
    case SemaphoreObject:
        --h->SignalState;
        return false;
    case MutantObject: {
        auto* m = reinterpret_cast<KMUTANT*>(h);
        if (--h->SignalState == 0) {
            m->OwnerThread = &t.kthread;
            InsertTailList(&t.owned_mutexes, &m->MutantListEntry);
        }
        if (m->Abandoned) {
            m->Abandoned = FALSE;
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}

DISPATCHER_HEADER* object_of(const KWAIT_BLOCK& b) { return static_cast<DISPATCHER_HEADER*>(b.Object); }

bool try_satisfy(ThreadObj& t) {
    if (t.wait_type == WaitAny) {
        for (ULONG i = 0; i < t.wait_count; ++i) {
            DISPATCHER_HEADER* h = object_of(t.wait_blocks[i]);
            if (signalled_for(h, t)) {
                const bool abandoned = consume(h, t);
                t.wait_status = (abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + static_cast<NTSTATUS>(i);
                return true;
            }
        }
        return false;
    }
    for (ULONG i = 0; i < t.wait_count; ++i)
        if (!signalled_for(object_of(t.wait_blocks[i]), t)) return false;
    long abandoned = -1;
    for (ULONG i = 0; i < t.wait_count; ++i)
        if (consume(object_of(t.wait_blocks[i]), t) && abandoned < 0) abandoned = static_cast<long>(i);
    t.wait_status = abandoned >= 0 ? STATUS_ABANDONED_WAIT_0 + static_cast<NTSTATUS>(abandoned) : STATUS_WAIT_0;
    return true;
}

void unlink_wait_blocks(ThreadObj& t) {
    for (ULONG i = 0; i < t.wait_count; ++i) RemoveEntryList(&t.wait_blocks[i].WaitListEntry);
}

const char* wait_routine(ULONG count) { return count == 1 ? "KeWaitForSingleObject" : "KeWaitForMultipleObjects"; }

void check_wait_irql(const LARGE_INTEGER* timeout, const char* routine) {
    const KIRQL irql = cpu().irql;
    const bool zero = timeout && timeout->QuadPart == 0;
    if (irql > DISPATCH_LEVEL || (irql > APC_LEVEL && !zero))
        bug_check(IRQL_NOT_LESS_OR_EQUAL,
                  std::string(routine) + (zero ? " with a zero time-out" : timeout ? " with a time-out" : " without a time-out") +
                      " at " + irql_name(irql),
                  irql, zero ? DISPATCH_LEVEL : APC_LEVEL);
}

NTSTATUS wait(ULONG count, PVOID objects[], WAIT_TYPE type, PLARGE_INTEGER timeout, PKWAIT_BLOCK blocks,
              const char* routine) {
    check_wait_irql(timeout, routine);
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || (count > THREAD_WAIT_OBJECTS && !blocks))
        bug_check(MAXIMUM_WAIT_OBJECTS_EXCEEDED,
                  std::string(routine) + " of " + std::to_string(count) + " objects" +
                      (count > THREAD_WAIT_OBJECTS && count <= MAXIMUM_WAIT_OBJECTS ? " without a wait-block array" : ""),
                  count);
    const int64_t deadline = deadline_of(timeout);
    ThreadObj& t = current_thread();
    std::unique_lock lk(dispatcher_lock());
    t.wait_type = type;
    t.wait_count = count;
    t.wait_blocks = count <= THREAD_WAIT_OBJECTS ? t.builtin_blocks : blocks;
    for (ULONG i = 0; i < count; ++i) {
        KWAIT_BLOCK& b = t.wait_blocks[i];
        b.Thread = &t.kthread;
        b.Object = objects[i];
        b.WaitKey = static_cast<USHORT>(i);
        b.WaitType = static_cast<UCHAR>(type);
        b.BlockState = 0;
    }
    if (try_satisfy(t)) return t.wait_status;
    if (timeout && timeout->QuadPart == 0) return STATUS_TIMEOUT;
    for (ULONG i = 0; i < count; ++i) InsertTailList(&object_of(t.wait_blocks[i])->WaitListHead, &t.wait_blocks[i].WaitListEntry);
    t.wait_done = false;
    if (machine::clock().wait_until(lk, t.cv, deadline, [&] { return t.wait_done; })) return t.wait_status;
    unlink_wait_blocks(t);
    return STATUS_TIMEOUT;
}

}  // namespace

int64_t deadline_of(const LARGE_INTEGER* timeout) {
    auto& clock = machine::clock();
    if (!timeout) return machine::kNoDeadline;
    const int64_t v = timeout->QuadPart;
    if (v >= 0) return v == 0 ? clock.uptime_ns() : clock.deadline_at_system_time(v);
    if (v < -(machine::kNoDeadline / 100)) return machine::kNoDeadline;
    return clock.deadline_after(std::chrono::nanoseconds(-v * 100));
}

std::mutex& dispatcher_lock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

namespace {
thread_local SignalScope* t_signal_scope = nullptr;  // the calling thread's, holding the lock
}  // namespace

SignalScope::SignalScope() {
    dispatcher_lock().lock();
    t_signal_scope = this;
}

SignalScope::~SignalScope() {
    t_signal_scope = nullptr;
    dispatcher_lock().unlock();
    // The references keep each thread's object while it may already have
    // seen its wait done and left.
    for (int i = 0; i < count_; ++i) {
        woken_[i]->cv.notify_one();
        woken_[i].reset();
    }
}

bool SignalScope::defer(ThreadObj& t) {
    if (count_ == kDeferred) return false;
    woken_[count_++] = std::static_pointer_cast<ThreadObj>(t.shared_from_this());
    return true;
}

void signal_object_locked(DISPATCHER_HEADER* h) {
restart:
    for (LIST_ENTRY* e = h->WaitListHead.Flink; e != &h->WaitListHead; e = e->Flink) {
        if (h->SignalState <= 0) return;
        KWAIT_BLOCK* b = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
        ThreadObj& t = *b->Thread->Object;
        if (try_satisfy(t)) {
            unlink_wait_blocks(t);
            t.wait_done = true;
            if (!t_signal_scope || !t_signal_scope->defer(t)) t.cv.notify_one();
            goto restart;
        }
    }
}

void thread_exited(ThreadObj& t) {
    SignalScope g;
    while (!IsListEmpty(&t.owned_mutexes)) {
        KMUTANT* m = CONTAINING_RECORD(RemoveHeadList(&t.owned_mutexes), KMUTANT, MutantListEntry);
        m->OwnerThread = nullptr;
        m->Abandoned = TRUE;
        m->Header.SignalState = 1;
        signal_object_locked(&m->Header);
    }
    t.kthread.Header.SignalState = 1;
    signal_object_locked(&t.kthread.Header);
}

}  // namespace kernel

using kernel::dispatcher_lock;
using kernel::signal_object_locked;

// ---------------------------------------------------------------- events

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    kernel::init_header(&Event->Header,
                        Type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject,
                        sizeof(KEVENT) / 4, State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "KeSetEvent");
    if (Event->Header.Spare == kernel::kProgramEventMark) {
        kernel::set_program_event(Event);
        return 0;
    }
    kernel::SignalScope g;
    const LONG prev = Event->Header.SignalState;
    if (prev == 0) {
        Event->Header.SignalState = 1;
        signal_object_locked(&Event->Header);
    }
    return prev;
}

LONG KeResetEvent(PRKEVENT Event) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "KeResetEvent");
    std::lock_guard g(dispatcher_lock());
    const LONG prev = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return prev;
}

void KeClearEvent(PRKEVENT Event) {
    std::lock_guard g(dispatcher_lock());
    Event->Header.SignalState = 0;
}

LONG KeReadStateEvent(PRKEVENT Event) {
    std::lock_guard g(dispatcher_lock());
    return Event->Header.SignalState;
}

// ---------------------------------------------------------------- mutexes

void KeInitializeMutex(PRKMUTEX Mutex, ULONG) {
    kernel::init_header(&Mutex->Header, MutantObject, sizeof(KMUTEX) / 4, 1);
    Mutex->MutantListEntry.Flink = Mutex->MutantListEntry.Blink = nullptr;
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "KeReleaseMutex");
    kernel::ThreadObj& t = kernel::current_thread();
    kernel::SignalScope g;
    if (Mutex->OwnerThread != &t.kthread)
        kernel::bug_check(THREAD_NOT_MUTEX_OWNER,
                          std::string("KeReleaseMutex of a mutex the thread does not own (STATUS_MUTANT_NOT_OWNED)") +
                              (Mutex->OwnerThread ? "" : ": it has no owner"),
                          reinterpret_cast<ULONG_PTR>(t.id), reinterpret_cast<ULONG_PTR>(Mutex),
                          reinterpret_cast<ULONG_PTR>(Mutex->OwnerThread));
    const LONG prev = Mutex->Header.SignalState++;
    if (Mutex->Header.SignalState == 1) {
        RemoveEntryList(&Mutex->MutantListEntry);
        Mutex->OwnerThread = nullptr;
        signal_object_locked(&Mutex->Header);
    }
    return prev;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
    std::lock_guard g(dispatcher_lock());
    return Mutex->Header.SignalState;
}

// ---------------------------------------------------------------- semaphores

void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    kernel::init_header(&Semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE) / 4, Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "KeReleaseSemaphore");
    kernel::SignalScope g;
    const LONG prev = Semaphore->Header.SignalState;
    if (Adjustment <= 0 || prev > Semaphore->Limit - Adjustment) ExRaiseStatus(STATUS_SEMAPHORE_LIMIT_EXCEEDED);
    Semaphore->Header.SignalState = prev + Adjustment;
    if (prev == 0) signal_object_locked(&Semaphore->Header);
    return prev;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
    std::lock_guard g(dispatcher_lock());
    return Semaphore->Header.SignalState;
}

// ---------------------------------------------------------------- waits

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout) {
    PVOID objects[1] = {Object};
    return kernel::wait(1, objects, WaitAny, Timeout, nullptr, kernel::wait_routine(1));
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray) {
    return kernel::wait(Count, Object, WaitType, Timeout, WaitBlockArray, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
    kernel::require_irql_at_most(APC_LEVEL, "KeDelayExecutionThread");
    machine::clock().sleep_until(kernel::deadline_of(Interval));
    return STATUS_SUCCESS;
}

namespace {

// A stall is a busy wait. A thread that keeps stalling (a wait on a word
// another thread holds) sleeps instead once it has spun a while: a
// real-time waiter yields only to its equals, so a holder on its processor
// at normal priority could not run until the scheduler moved it.
constexpr auto kStallSpin = std::chrono::microseconds(50);
constexpr auto kStallStreakGap = std::chrono::microseconds(20);
constexpr auto kStallSleep = std::chrono::microseconds(20);
thread_local std::chrono::steady_clock::time_point t_stall_streak, t_stall_last;

}  // namespace

void KeStallExecutionProcessor(ULONG MicroSeconds) {
    machine::Clock& clock = machine::clock();
    const auto q = std::chrono::microseconds(MicroSeconds);
    const auto now = std::chrono::steady_clock::now();
    if (now - t_stall_last > kStallStreakGap) t_stall_streak = now;
    if (now - t_stall_streak < kStallSpin) {
        clock.spin(q);
    } else if (clock.is_virtual()) {
        clock.spin(q);  // the machine's time moves on; the host's processor is let go
        std::this_thread::sleep_for(kStallSleep);
    } else {
        std::this_thread::sleep_for(std::max(q, kStallSleep));
    }
    t_stall_last = std::chrono::steady_clock::now();
}
