// The DPC queue and the DPC thread (one processor at DISPATCH_LEVEL).
#include <thread>

#include "ke/ke_internal.h"
#include "machine/clock.h"
#include "machine/host_priority.h"
#include "kernel/dpc_control.h"
#include "kernel/process_client.h"

namespace kernel {
namespace {

constexpr UCHAR DpcObject = 0x13;

struct DpcQueue {
    std::mutex lock;
    std::condition_variable work;
    std::condition_variable idle;
    LIST_ENTRY head;
    bool running = false;  // a DPC routine runs
    // DPCs an interrupt service queued that wait on its processor to leave
    // the service (its requested list); a flush counts them as queued.
    int requested = 0;
    char requested_mark = 0;  // DpcData of such a DPC
    bool stop = false;
    bool crashed = false;
    std::thread thread;
    DpcQueue() { InitializeListHead(&head); }
};

DpcQueue& queue() {
    static DpcQueue* q = new DpcQueue;
    return *q;
}

thread_local bool t_on_dpc_thread = false;

// A flush barrier: a KDPC without routine whose context is the flag to set.
void run_one(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID ctx, PVOID a1, PVOID a2) {
    try {
        routine(dpc, ctx, a1, a2);
        if (cpu().irql != DISPATCH_LEVEL)
            bug_check(IRQL_UNEXPECTED_VALUE,
                      "a DPC routine returned at " + irql_name(cpu().irql) + " (it runs at DISPATCH_LEVEL)",
                      cpu().irql, DISPATCH_LEVEL, reinterpret_cast<ULONG_PTR>(routine));
        if (cpu().spin_locks_held != 0)
            bug_check(IRQL_UNEXPECTED_VALUE, "a DPC routine returned holding a spin lock",
                      static_cast<ULONG_PTR>(cpu().spin_locks_held), 0, reinterpret_cast<ULONG_PTR>(routine));
        flush_client_locks();
    } catch (const BugCheck& b) {
        record_crash(b);
        throw;
    } catch (const NtStatusException& e) {
        try {
            bug_check(KMODE_EXCEPTION_NOT_HANDLED, "a DPC routine raised a status it did not handle",
                      static_cast<ULONG>(e.status), reinterpret_cast<ULONG_PTR>(routine));
        } catch (const BugCheck& b) {
            record_crash(b);
            throw;
        }
    }
}

void dpc_thread_main() {
    auto self = std::make_shared<ThreadObj>();
    self->system = true;
    bind_current_thread(self);
    machine::priority::enter_band(machine::priority::Band::dpc);
    t_on_dpc_thread = true;
    cpu().irql = DISPATCH_LEVEL;
    DpcQueue& q = queue();
    std::unique_lock lk(q.lock);
    for (;;) {
        // A thread running the DPCs its interrupts queued holds the processor.
        q.work.wait(lk, [&] { return (q.stop && !q.running) || (!IsListEmpty(&q.head) && !q.running); });
        if (IsListEmpty(&q.head)) break;  // stopping, nothing left
        PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&q.head), KDPC, DpcListEntry);
        dpc->DpcData = nullptr;
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID ctx = dpc->DeferredContext;
        if (!routine) {
            *static_cast<bool*>(ctx) = true;
            q.idle.notify_all();
            continue;
        }
        PVOID a1 = dpc->SystemArgument1;
        PVOID a2 = dpc->SystemArgument2;
        q.running = true;
        lk.unlock();
        bool ok = true;
        try {
            run_one(dpc, routine, ctx, a1, a2);
        } catch (...) {
            ok = false;
        }
        lk.lock();
        q.running = false;
        if (!ok) {
            // The machine stopped: no further DPC runs.
            q.crashed = true;
            q.idle.notify_all();
            q.work.wait(lk, [&] { return q.stop; });
            break;
        }
        if (IsListEmpty(&q.head)) q.idle.notify_all();
    }
    q.idle.notify_all();
    lk.unlock();
    self->exit_status = STATUS_SUCCESS;
    reset_current_cpu();
    thread_exited(*self);
}

}  // namespace

void dpc_start() {
    DpcQueue& q = queue();
    std::lock_guard g(q.lock);
    if (q.thread.joinable()) return;
    q.stop = false;
    q.crashed = false;
    q.requested = 0;
    q.thread = std::thread(dpc_thread_main);
}

void dpc_stop() {
    DpcQueue& q = queue();
    std::thread t;
    {
        std::lock_guard g(q.lock);
        if (!q.thread.joinable()) return;
        q.stop = true;
        t = std::move(q.thread);
    }
    q.work.notify_all();
    t.join();
    std::lock_guard g(q.lock);
    while (!IsListEmpty(&q.head)) CONTAINING_RECORD(RemoveHeadList(&q.head), KDPC, DpcListEntry)->DpcData = nullptr;
    q.crashed = false;
}

bool on_dpc_thread() { return t_on_dpc_thread; }

namespace {

// Runs the calling thread's requested DPCs one by one at DISPATCH_LEVEL
// while the DPC processor is free and nothing queued earlier waits; with
// the queue's lock held on entry and exit.
void run_requested_here(DpcQueue& q, std::unique_lock<std::mutex>& lk, Cpu& c) {
    while (c.requested_dpcs.Flink && !IsListEmpty(&c.requested_dpcs) && q.thread.joinable() && !q.crashed &&
           !q.stop && !q.running && IsListEmpty(&q.head)) {
        PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&c.requested_dpcs), KDPC, DpcListEntry);
        dpc->DpcData = nullptr;
        --q.requested;
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID ctx = dpc->DeferredContext;
        PVOID a1 = dpc->SystemArgument1;
        PVOID a2 = dpc->SystemArgument2;
        q.running = true;
        lk.unlock();
        const bool was_dpc_thread = t_on_dpc_thread;
        t_on_dpc_thread = true;
        c.irql = DISPATCH_LEVEL;
        bool ok = true;
        try {
            run_one(dpc, routine, ctx, a1, a2);
        } catch (...) {
            ok = false;
        }
        c.irql = PASSIVE_LEVEL;
        if (!ok) c.spin_locks_held = 0;  // what the routine held stays held
        t_on_dpc_thread = was_dpc_thread;
        lk.lock();
        q.running = false;
        if (!ok) {
            q.crashed = true;  // the machine stopped: no further DPC runs
            q.idle.notify_all();
            q.work.notify_all();
            return;
        }
    }
}

}  // namespace

void deliver_requested_dpcs() {
    Cpu& c = cpu();
    if (interrupts::servicing_here()) return;  // once the service routine has returned
    const bool here = c.irql == PASSIVE_LEVEL && c.spin_locks_held == 0 && !t_on_dpc_thread &&
                      machine::clock().mode() == machine::ClockMode::real;
    DpcQueue& q = queue();
    bool work = false;
    {
        std::unique_lock lk(q.lock);
        c.dpc_requested = false;
        if (here) run_requested_here(q, lk, c);
        while (c.requested_dpcs.Flink && !IsListEmpty(&c.requested_dpcs)) {
            LIST_ENTRY* e = RemoveHeadList(&c.requested_dpcs);
            CONTAINING_RECORD(e, KDPC, DpcListEntry)->DpcData = &q;
            --q.requested;
            if (CONTAINING_RECORD(e, KDPC, DpcListEntry)->Importance == HighImportance)
                InsertHeadList(&q.head, e);
            else
                InsertTailList(&q.head, e);
        }
        // Also what others queued while a DPC ran here: the processor
        // skipped it then.
        work = !IsListEmpty(&q.head);
        // Idle, or nothing requested left: a flush waiting for it goes on.
        if ((!work && !q.running) || q.requested <= 0) q.idle.notify_all();
    }
    if (work) q.work.notify_one();
}

void dpc_wait_idle() {
    if (t_on_dpc_thread) return;
    DpcQueue& q = queue();
    std::unique_lock lk(q.lock);
    q.idle.wait(lk, [&] { return !q.thread.joinable() || q.crashed || (IsListEmpty(&q.head) && !q.running); });
}

}  // namespace kernel

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Dpc->Type = kernel::DpcObject;
    Dpc->Importance = MediumImportance;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    auto& q = kernel::queue();
    // Above DISPATCH_LEVEL (an ISR) the DPC waits on the queuer until its
    // IRQL drops: it does not start while the ISR still runs.
    kernel::Cpu& c = kernel::cpu();
    const bool requested = c.irql > DISPATCH_LEVEL;
    {
        std::lock_guard g(q.lock);
        if (Dpc->DpcData) return FALSE;
        Dpc->DpcData = &q;
        Dpc->SystemArgument1 = SystemArgument1;
        Dpc->SystemArgument2 = SystemArgument2;
        LIST_ENTRY* list = &q.head;
        if (requested) {
            if (!c.requested_dpcs.Flink) InitializeListHead(&c.requested_dpcs);
            list = &c.requested_dpcs;
            c.dpc_requested = true;
            Dpc->DpcData = &q.requested_mark;
            ++q.requested;
        }
        if (Dpc->Importance == HighImportance)
            InsertHeadList(list, &Dpc->DpcListEntry);
        else
            InsertTailList(list, &Dpc->DpcListEntry);
    }
    if (!requested) q.work.notify_one();
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    auto& q = kernel::queue();
    std::lock_guard g(q.lock);
    if (!Dpc->DpcData) return FALSE;
    RemoveEntryList(&Dpc->DpcListEntry);
    if (Dpc->DpcData == &q.requested_mark && --q.requested <= 0) q.idle.notify_all();
    Dpc->DpcData = nullptr;
    if (IsListEmpty(&q.head) && !q.running) q.idle.notify_all();
    return TRUE;
}

void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { Dpc->Importance = static_cast<UCHAR>(Importance); }

void KeFlushQueuedDpcs() {
    kernel::require_passive("KeFlushQueuedDpcs");
    auto& q = kernel::queue();
    bool done = false;
    KDPC barrier;
    KeInitializeDpc(&barrier, nullptr, &done);
    std::unique_lock lk(q.lock);
    // What interrupt services queued and have not handed over yet is
    // queued before the barrier.
    q.idle.wait(lk, [&] { return q.requested <= 0 || q.crashed || !q.thread.joinable(); });
    if (!q.thread.joinable() || q.crashed) return;
    barrier.DpcData = &q;
    InsertTailList(&q.head, &barrier.DpcListEntry);
    q.work.notify_one();
    q.idle.wait(lk, [&] { return done || q.crashed || !q.thread.joinable(); });
    if (!done && barrier.DpcData) RemoveEntryList(&barrier.DpcListEntry);
}
