// The kernel core: IRQL, spin locks, interlocked operations, dispatcher
// objects (events, mutexes, semaphores, timers, threads) and waits, DPCs,
// and the kernel's clocks. Windows names and signatures.
//
// IRQL is per thread and starts at PASSIVE_LEVEL. The rules Windows
// enforces are bug checks here (see "kernel/bugcheck.h"):
//   - KeRaiseIrql to a lower level: IRQL_NOT_GREATER_OR_EQUAL; KeLowerIrql
//     (or KeReleaseSpinLock) to a higher level: IRQL_NOT_LESS_OR_EQUAL.
//   - KeAcquireSpinLock above DISPATCH_LEVEL, ...AtDpcLevel below it,
//     acquiring a spin lock the thread already holds (SPIN_LOCK_ALREADY_OWNED),
//     releasing one it does not hold (SPIN_LOCK_NOT_OWNED).
//   - Waits above DISPATCH_LEVEL, and at DISPATCH_LEVEL unless the time-out
//     is zero; KeDelayExecutionThread above APC_LEVEL (IRQL_NOT_LESS_OR_EQUAL).
//   - KeReleaseMutex by a thread that does not own it (THREAD_NOT_MUTEX_OWNER).
//   - A DPC or system thread that ends at another IRQL or holding a spin
//     lock (IRQL_UNEXPECTED_VALUE).
// Other platform pieces enforce their own rules with kernel::require_*.
//
// Spin locks:
//   KSPIN_LOCK lock; KeInitializeSpinLock(&lock);
//   KIRQL old; KeAcquireSpinLock(&lock, &old); ... KeReleaseSpinLock(&lock, old);
// Device IRQLs (the ISR's level) are 3 .. 12: KeRaiseIrql(kernel::kDeviceIrql, &old).
//
// Waits: time-outs in 100 ns units; negative is relative, positive absolute
// system time, zero polls, nullptr waits forever. All time-outs run on the
// machine clock ("machine/clock.h"): in virtual time a 30-second time-out
// ends when a test advances the clock by 30 s, taking no real time.
// Alertable waits and APCs are not modelled (a wait never returns
// STATUS_ALERTED or STATUS_USER_APC); KeSetEvent's Wait argument is ignored.
//
// DPCs run one after another on the kernel's DPC thread at DISPATCH_LEVEL
// (one processor). Timers expire on the machine clock: the timer's object
// is signalled and its DPC queued. In virtual time, when advance(d)
// returns, every timer due within d has expired in due order and the DPCs
// it queued have run. kernel::dpc_wait_idle() waits until no DPC is queued
// or running.
#pragma once

#include "base/ntstatus.h"
#include "base/types.h"
#include "kernel/bugcheck.h"
#include "kernel/ntdef.h"
#include "kernel/rtllist.h"

// ---------------------------------------------------------------- structured exceptions
// As drivers write them around a probe:
//
//   __try {
//       ProbeForRead(buffer, length, 1);
//   } __except (EXCEPTION_EXECUTE_HANDLER) {
//       return GetExceptionCode();
//   }
//
// The exception is a raised status (ExRaiseStatus, a failed probe). The
// filter must be the constant EXCEPTION_EXECUTE_HANDLER, the one drivers
// use here; any other filter does not compile.
namespace kernel::seh {
template <LONG Filter>
struct Handler {
    static_assert(Filter == EXCEPTION_EXECUTE_HANDLER, "__except takes EXCEPTION_EXECUTE_HANDLER");
    using type = const NtStatusException&;
};
template <LONG Filter>
using Catch = typename Handler<Filter>::type;
}  // namespace kernel::seh
#ifndef __try
#define __try try
#endif
#define __except(filter) catch (::kernel::seh::Catch<(filter)> zx_seh_exception_)
#define GetExceptionCode() (zx_seh_exception_.status)

// Code that may run only where paging is allowed (at most APC_LEVEL); a
// call at a higher level is the IRQL bug check.
#define PAGED_CODE() ::kernel::require_irql_at_most(APC_LEVEL, __func__)

using PLARGE_INTEGER = LARGE_INTEGER*;
using PULARGE_INTEGER = ULARGE_INTEGER*;

// ---------------------------------------------------------------- IRQL
constexpr KIRQL CMCI_LEVEL = 5;
constexpr KIRQL IPI_LEVEL = 14;
constexpr KIRQL POWER_LEVEL = 14;
constexpr KIRQL PROFILE_LEVEL = 15;
using PKIRQL = KIRQL*;

namespace kernel {
constexpr KIRQL kFirstDeviceIrql = DISPATCH_LEVEL + 1;
constexpr KIRQL kLastDeviceIrql = CLOCK_LEVEL - 1;
// The level at which the card interrupts are served.
constexpr KIRQL kDeviceIrql = 5;
}  // namespace kernel

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// ---------------------------------------------------------------- spin locks
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
// TRUE when the lock is free (a hint, as on Windows).
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock);

// ---------------------------------------------------------------- interlocked
// Windows semantics: Increment/Decrement return the new value; Exchange,
// CompareExchange, ExchangeAdd, Or and And return the value before.
inline LONG InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedIncrement64(LONG64 volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedDecrement64(LONG64 volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 Exchange, LONG64 Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedOr64(LONG64 volatile* Destination, LONG64 Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedAnd64(LONG64 volatile* Destination, LONG64 Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}

// ---------------------------------------------------------------- objects
using KPRIORITY = LONG;
using KPROCESSOR_MODE = CCHAR;
constexpr KPROCESSOR_MODE KernelMode = 0;
constexpr KPROCESSOR_MODE UserMode = 1;

enum KWAIT_REASON { Executive = 0, FreePage, PageIn, PoolAllocation, DelayExecution, Suspended, UserRequest };
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent };
enum WAIT_TYPE { WaitAll = 0, WaitAny };
enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer };
enum KDPC_IMPORTANCE { LowImportance = 0, MediumImportance, HighImportance, MediumHighImportance };

// Priority increments (ignored: there is no scheduler to boost).
constexpr KPRIORITY IO_NO_INCREMENT = 0;
constexpr KPRIORITY EVENT_INCREMENT = 1;
constexpr KPRIORITY SEMAPHORE_INCREMENT = 1;
constexpr KPRIORITY MUTANT_INCREMENT = 1;
constexpr KPRIORITY IO_SOUND_INCREMENT = 8;

constexpr KPRIORITY LOW_PRIORITY = 0;
constexpr KPRIORITY LOW_REALTIME_PRIORITY = 16;
constexpr KPRIORITY HIGH_PRIORITY = 31;
constexpr KPRIORITY MAXIMUM_PRIORITY = 32;

constexpr ULONG THREAD_WAIT_OBJECTS = 3;

struct _KTHREAD;
using PKTHREAD = _KTHREAD*;
using PRKTHREAD = _KTHREAD*;
using PETHREAD = _KTHREAD*;

// Dispatcher object types (DISPATCHER_HEADER::Type).
constexpr UCHAR EventNotificationObject = 0;
constexpr UCHAR EventSynchronizationObject = 1;
constexpr UCHAR MutantObject = 2;
constexpr UCHAR SemaphoreObject = 5;
constexpr UCHAR ThreadObject = 6;
constexpr UCHAR TimerNotificationObject = 8;
constexpr UCHAR TimerSynchronizationObject = 9;

struct DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Spare;
    UCHAR Size;        // sizeof the object / 4 once initialised
    UCHAR Inserted;    // timers: in the timer queue
    LONG SignalState;
    LIST_ENTRY WaitListHead;
};

struct KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    UCHAR WaitType;
    UCHAR BlockState;
    USHORT WaitKey;
    LONG SpareLong;
    PKTHREAD Thread;
    PVOID Object;
    PVOID SparePtr;
};
using PKWAIT_BLOCK = KWAIT_BLOCK*;

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KMUTANT {
    DISPATCHER_HEADER Header;
    LIST_ENTRY MutantListEntry;
    PKTHREAD OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
};
using KMUTEX = KMUTANT;
using PKMUTEX = KMUTEX*;
using PRKMUTEX = KMUTEX*;

struct KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;
using PRKSEMAPHORE = KSEMAPHORE*;

struct KDPC;
using PKDPC = KDPC*;
using PRKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);

struct KDPC {
    UCHAR Type;
    UCHAR Importance;
    volatile USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData;  // non-null while queued
};

struct KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;  // interrupt time of expiry while inserted
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    ULONG Processor;
    LONG Period;  // milliseconds, 0 for one-shot
};
using PKTIMER = KTIMER*;

// Windows x64 sizes, so that records embedding these objects keep theirs.
static_assert(sizeof(DISPATCHER_HEADER) == 24);
static_assert(sizeof(KEVENT) == 24);
static_assert(sizeof(KMUTEX) == 56);
static_assert(sizeof(KSEMAPHORE) == 32);
static_assert(sizeof(KDPC) == 64);
static_assert(sizeof(KTIMER) == 64);
static_assert(sizeof(KWAIT_BLOCK) == 48);
static_assert(sizeof(KSPIN_LOCK) == 8);

// Events.
void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG KeResetEvent(PRKEVENT Event);
void KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

// Mutexes: recursive for their owner; a mutex whose owner thread ended is
// abandoned, and the wait that next acquires it returns STATUS_ABANDONED.
void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
LONG KeReadStateMutex(PRKMUTEX Mutex);

// Semaphores. Releasing past the limit raises STATUS_SEMAPHORE_LIMIT_EXCEEDED.
void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// Waits. Results: STATUS_SUCCESS / STATUS_WAIT_0 + n, STATUS_ABANDONED_WAIT_0
// + n, STATUS_TIMEOUT. More than THREAD_WAIT_OBJECTS objects need a
// WaitBlockArray; more than MAXIMUM_WAIT_OBJECTS is a bug check.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout);
inline NTSTATUS KeWaitForMutexObject(PRKMUTEX Mutex, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                     BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    return KeWaitForSingleObject(Mutex, WaitReason, WaitMode, Alertable, Timeout);
}
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
// Busy-waits on the machine clock (virtual time: advances it); any IRQL.
void KeStallExecutionProcessor(ULONG MicroSeconds);

// ---------------------------------------------------------------- DPCs
void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// FALSE when the DPC is already queued (the arguments are then unchanged).
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// TRUE when the DPC was queued and is now removed.
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
// HighImportance DPCs go to the head of the queue, others to the tail.
void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
// Waits until every DPC queued at the call and the one running have ended.
// PASSIVE_LEVEL.
void KeFlushQueuedDpcs();

// ---------------------------------------------------------------- timers
// A timer is a dispatcher object (notification or synchronisation); setting
// it clears its state; at expiry it is signalled and its DPC (if any) is
// queued with the expiry's system time in SystemArgument1 (low 32 bits) and
// SystemArgument2 (high 32 bits). Period in milliseconds.
void KeInitializeTimer(PKTIMER Timer);
void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// TRUE when the timer was already set (it is then re-set).
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// TRUE when the timer was set. A DPC it already queued stays queued.
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// ---------------------------------------------------------------- clocks
// Performance counter at 10 MHz; uptime / 100.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
// System time: 100 ns since 1601-01-01 UTC.
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
void KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
// Clock ticks since boot; each is KeQueryTimeIncrement() (156250) x 100 ns.
void KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONG KeQueryTimeIncrement();
// 100 ns since boot.
ULONGLONG KeQueryInterruptTime();
ULONGLONG KeQueryUnbiasedInterruptTime();
