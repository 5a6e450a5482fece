// Kernel timers: a queue ordered by due time, driven by the machine clock.

#include <atomic>

#include "ke/ke_internal.h"
#include "machine/clock.h"
#include "kernel/dpc_control.h"

namespace kernel {
namespace {

// Due times are interrupt time (100 ns), rounded up so that no timer
// expires early.
int64_t to_due(int64_t deadline_ns) {
    if (deadline_ns >= machine::kNoDeadline - 99) return machine::kNoDeadline / 100;
    return (deadline_ns + 99) / 100;
}

class TimerQueue : public machine::AlarmSource {
public:
    TimerQueue() { InitializeListHead(&head_); }

    // Under the dispatcher lock.
    void insert_locked(PKTIMER t, int64_t due) {
        t->DueTime.QuadPart = static_cast<ULONGLONG>(due);
        LIST_ENTRY* e = head_.Flink;
        while (e != &head_ && static_cast<int64_t>(CONTAINING_RECORD(e, KTIMER, TimerListEntry)->DueTime.QuadPart) <= due)
            e = e->Flink;
        InsertTailList(e, &t->TimerListEntry);  // before e
        t->Header.Inserted = 1;
        publish_locked();
    }

    void remove_locked(PKTIMER t) {
        RemoveEntryList(&t->TimerListEntry);
        t->Header.Inserted = 0;
        publish_locked();
    }

    void clear_locked() {
        while (!IsListEmpty(&head_)) CONTAINING_RECORD(RemoveHeadList(&head_), KTIMER, TimerListEntry)->Header.Inserted = 0;
        publish_locked();
    }

    // Without the dispatcher lock: the clock's real-time thread asks at
    // every pass, and any thread may hold that lock.
    int64_t next_due_ns() override { return head_due_ns_.load(std::memory_order_acquire); }

    // The clock interrupt: the expired timers' DPCs are requested at
    // CLOCK_LEVEL and, once the level drops, join the DPC queue or run on
    // this thread while the DPC processor is free.
    void fire(int64_t now_ns) override {
        Cpu& c = cpu();
        const KIRQL old = c.irql;
        if (old < CLOCK_LEVEL) c.irql = CLOCK_LEVEL;
        expire(now_ns / 100);
        c.irql = old;
        irql_lowered(old);
    }

    void settle() override { dpc_wait_idle(); }

private:
    // The first timer's due time in ns, for next_due_ns.
    void publish_locked() {
        int64_t due = machine::kNoDeadline;
        if (!IsListEmpty(&head_)) {
            const auto d = static_cast<int64_t>(CONTAINING_RECORD(head_.Flink, KTIMER, TimerListEntry)->DueTime.QuadPart);
            if (d < machine::kNoDeadline / 100) due = d * 100;
        }
        head_due_ns_.store(due, std::memory_order_release);
    }

    void expire(int64_t now) {
        const int64_t system_time = machine::clock().system_time();
        SignalScope g;
        while (!IsListEmpty(&head_)) {
            PKTIMER t = CONTAINING_RECORD(head_.Flink, KTIMER, TimerListEntry);
            const int64_t due = static_cast<int64_t>(t->DueTime.QuadPart);
            if (due > now) break;
            remove_locked(t);
            if (t->Period > 0) {
                const int64_t period = int64_t{t->Period} * 10000;
                insert_locked(t, due + period > now ? due + period : now + period);
            }
            t->Header.SignalState = 1;
            signal_object_locked(&t->Header);
            if (t->Dpc)
                KeInsertQueueDpc(t->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(system_time & 0xFFFFFFFF)),
                                 reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<uint64_t>(system_time) >> 32)));
        }
    }

    LIST_ENTRY head_;
    std::atomic<int64_t> head_due_ns_{machine::kNoDeadline};
};

TimerQueue& timer_queue() {
    static TimerQueue* q = new TimerQueue;
    return *q;
}

}  // namespace

void timers_start() { machine::clock().add_alarm_source(&timer_queue()); }

void timers_stop() {
    machine::clock().remove_alarm_source(&timer_queue());
    std::lock_guard g(dispatcher_lock());
    timer_queue().clear_locked();
}

}  // namespace kernel

void KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    DISPATCHER_HEADER& h = Timer->Header;
    h.Type = Type == SynchronizationTimer ? TimerSynchronizationObject : TimerNotificationObject;
    h.Spare = 0;
    h.Size = sizeof(KTIMER) / 4;
    h.Inserted = 0;
    h.SignalState = 0;
    InitializeListHead(&h.WaitListHead);
    Timer->DueTime.QuadPart = 0;
    Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = nullptr;
    Timer->Dpc = nullptr;
    Timer->Processor = 0;
    Timer->Period = 0;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "KeSetTimer");
    auto& clock = machine::clock();
    const int64_t deadline = kernel::deadline_of(&DueTime);
    BOOLEAN was;
    {
        std::lock_guard g(kernel::dispatcher_lock());
        auto& q = kernel::timer_queue();
        was = Timer->Header.Inserted ? TRUE : FALSE;
        if (was) q.remove_locked(Timer);
        Timer->Header.SignalState = 0;
        Timer->Period = Period > 0 ? Period : 0;
        Timer->Dpc = Dpc;
        q.insert_locked(Timer, kernel::to_due(deadline));
    }
    clock.alarms_changed();
    return was;
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "KeCancelTimer");
    std::lock_guard g(kernel::dispatcher_lock());
    if (!Timer->Header.Inserted) return FALSE;
    kernel::timer_queue().remove_locked(Timer);
    return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    std::lock_guard g(kernel::dispatcher_lock());
    return Timer->Header.SignalState ? TRUE : FALSE;
}
