// Interrupt lines, connected service routines and the interrupt processor.
#include "kernel/interrupt.h"
#include "kernel/interrupt_control.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ke/ke_internal.h"
#include "kernel/ex.h"
#include "machine/clock.h"
#include "machine/host_priority.h"
#include "kernel/dpc_control.h"

constexpr ULONG INVALID_DRIVER_HANDLING = 0x000000C9;

struct KINTERRUPT {
    PKSERVICE_ROUTINE ServiceRoutine;
    PVOID ServiceContext;
    KSPIN_LOCK OwnLock;
    PKSPIN_LOCK SpinLock;
    ULONG Vector;
    KIRQL Irql;
    KIRQL SynchronizeIrql;
    BOOLEAN ShareVector;
    ULONG Running;  // service calls in progress (state lock)
};

namespace kernel::interrupts {
namespace {

constexpr ULONG kTag = pool_tag("Intr");

struct Line {
    ULONG vector = 0;
    KIRQL irql = 0;
    std::set<uintptr_t> sources;  // asserting
    bool masked = false;
    std::vector<PKINTERRUPT> connections;
    uint64_t served = 0;
    uint64_t unclaimed = 0;
    bool in_service = false;  // its routines run (on the processor or on a raising thread)
    bool serviceable() const { return !sources.empty() && !masked && !connections.empty() && !in_service; }
};

class Processor : public machine::AlarmSource {
public:
    int64_t next_due_ns() override { return machine::kNoDeadline; }
    void fire(int64_t) override {}
    void settle() override { wait_idle(); }
};

struct State {
    std::mutex lock;
    std::condition_variable work;
    std::condition_variable idle;
    std::map<ULONG, Line> lines;
    std::set<PKINTERRUPT> connected;
    int serving = 0;  // lines in service
    bool stop = false;
    bool crashed = false;
    std::thread thread;
    Processor source;
    bool source_added = false;
};

State& state() {
    static State* s = new State;
    return *s;
}

Line* next_serviceable(State& s) {
    if (s.crashed) return nullptr;
    for (auto& [v, l] : s.lines)
        if (l.serviceable()) return &l;
    return nullptr;
}

// One routine at its SynchronizeIrql under its lock. After a bug check
// the thread that took the interrupt is back at its own IRQL, without the
// interrupt's lock, before the exception leaves.
BOOLEAN call_routine(PKINTERRUPT irq) {
    const int held = cpu().spin_locks_held;
    KIRQL old;
    KeRaiseIrql(irq->SynchronizeIrql, &old);
    KeAcquireSpinLockAtDpcLevel(irq->SpinLock);
    BOOLEAN claimed;
    try {
        claimed = irq->ServiceRoutine(irq, irq->ServiceContext);
        if (cpu().irql != irq->SynchronizeIrql || cpu().spin_locks_held != held + 1)
            bug_check(IRQL_UNEXPECTED_VALUE,
                      "an interrupt service routine returned at another IRQL or holding a spin lock", cpu().irql,
                      irq->SynchronizeIrql, reinterpret_cast<ULONG_PTR>(irq->ServiceRoutine));
    } catch (...) {
        try {
            KeReleaseSpinLockFromDpcLevel(irq->SpinLock);
        } catch (const BugCheck&) {
            // the routine released it itself
        }
        cpu().irql = old;
        cpu().spin_locks_held = held;
        irql_lowered(old);
        throw;
    }
    KeReleaseSpinLockFromDpcLevel(irq->SpinLock);
    KeLowerIrql(old);
    return claimed;
}

// The calling thread services interrupts now (an ISR runs here), or is
// inside a pin event whose interrupt it services at the event's end.
thread_local int t_servicing = 0;
thread_local int t_pin_events = 0;
thread_local bool t_pending = false;

// Services one line (marked in service) with the state lock held across
// the bookkeeping and released around each routine; false after a bug check.
bool serve_line(State& s, std::unique_lock<std::mutex>& lk, Line& line) {
    const ULONG vector = line.vector;
    line.in_service = true;
    ++s.serving;
    const std::vector<PKINTERRUPT> batch = line.connections;
    bool claimed = false;
    bool ok = true;
    ++t_servicing;
    for (PKINTERRUPT irq : batch) {
        if (!s.connected.count(irq)) continue;  // disconnected meanwhile
        ++irq->Running;
        lk.unlock();
        try {
            claimed = call_routine(irq) != FALSE;
        } catch (const BugCheck& b) {
            record_crash(b);
            ok = false;
        } catch (const NtStatusException& e) {
            try {
                bug_check(KMODE_EXCEPTION_NOT_HANDLED, "an interrupt service routine raised a status",
                          static_cast<ULONG>(e.status), reinterpret_cast<ULONG_PTR>(irq->ServiceRoutine));
            } catch (const BugCheck& b) {
                record_crash(b);
            }
            ok = false;
        }
        lk.lock();
        --irq->Running;
        if (!ok || claimed) break;
    }
    --t_servicing;
    if (s.serving > 0) --s.serving;  // a shutdown may have reset it meanwhile
    if (!ok) s.crashed = true;  // the machine stopped: no further ISR runs
    // The line may have been forgotten by a reset while unlocked.
    auto it = s.lines.find(vector);
    if (it != s.lines.end()) {
        it->second.in_service = false;
        if (ok && claimed) {
            ++it->second.served;
        } else if (ok && !it->second.sources.empty()) {
            it->second.masked = true;
            ++it->second.unclaimed;
        }
    }
    s.idle.notify_all();
    return ok;
}

void processor_main() {
    auto self = std::make_shared<ThreadObj>();
    self->system = true;
    bind_current_thread(self);
    machine::priority::enter_band(machine::priority::Band::interrupt);
    State& s = state();
    std::unique_lock lk(s.lock);
    for (;;) {
        s.work.wait(lk, [&] { return s.stop || next_serviceable(s); });
        if (s.stop) break;
        if (!serve_line(s, lk, *next_serviceable(s))) {
            s.work.wait(lk, [&] { return s.stop; });
            break;
        }
        if (cpu().dpc_requested) {
            lk.unlock();
            deliver_requested_dpcs();  // the service's DPCs, on this processor
            lk.lock();
        }
    }
    s.idle.notify_all();
    lk.unlock();
    reset_current_cpu();
    self->exit_status = STATUS_SUCCESS;
    thread_exited(*self);
}

// A thread may take an interrupt where a processor would: at
// PASSIVE_LEVEL, holding no spin lock, not servicing one already.
bool may_take_interrupt() {
    return t_servicing == 0 && cpu().irql == PASSIVE_LEVEL && cpu().spin_locks_held == 0;
}

}  // namespace

void declare_line(ULONG vector, KIRQL irql) {
    State& s = state();
    std::lock_guard g(s.lock);
    Line& l = s.lines[vector];
    l.vector = vector;
    l.irql = irql;
}

void set_line(ULONG vector, uintptr_t source, bool asserted) {
    State& s = state();
    bool wake = false;
    {
        std::lock_guard g(s.lock);
        auto it = s.lines.find(vector);
        if (it == s.lines.end()) return;
        Line& l = it->second;
        if (asserted) {
            l.sources.insert(source);
            wake = l.serviceable();
        } else {
            l.sources.erase(source);
            if (l.sources.empty()) l.masked = false;
        }
    }
    if (!wake) {
        s.idle.notify_all();  // a released line makes nothing serviceable
    } else if (t_pin_events > 0 && may_take_interrupt()) {
        t_pending = true;  // serviced here at the end of the pin event
    } else {
        s.work.notify_one();
    }
}

void begin_pin_event() { ++t_pin_events; }

void end_pin_event() noexcept {
    if (--t_pin_events > 0 || !t_pending) return;
    t_pending = false;
    State& s = state();
    std::unique_lock lk(s.lock);
    if (!s.thread.joinable()) return;
    if (!may_take_interrupt()) {
        s.work.notify_one();
        return;
    }
    while (Line* line = next_serviceable(s))
        if (!serve_line(s, lk, *line)) break;
    lk.unlock();
    if (cpu().dpc_requested) deliver_requested_dpcs();
}

bool servicing_here() { return t_servicing > 0; }

std::vector<LineStats> lines() {
    State& s = state();
    std::lock_guard g(s.lock);
    std::vector<LineStats> out;
    for (const auto& [v, l] : s.lines)
        out.push_back(LineStats{v, l.irql, !l.sources.empty(), l.connections.size(), l.served, l.unclaimed});
    return out;
}

size_t connected_count() {
    State& s = state();
    std::lock_guard g(s.lock);
    return s.connected.size();
}

void wait_idle() {
    State& s = state();
    for (;;) {
        {
            std::unique_lock lk(s.lock);
            s.idle.wait(lk, [&] { return s.crashed || !s.thread.joinable() || (!s.serving && !next_serviceable(s)); });
        }
        dpc_wait_idle();
        std::lock_guard g(s.lock);
        if (s.crashed || !s.thread.joinable() || (!s.serving && !next_serviceable(s))) return;
    }
}

void start() {
    State& s = state();
    {
        std::lock_guard g(s.lock);
        if (s.thread.joinable()) return;
        s.stop = false;
        s.crashed = false;
        s.thread = std::thread(processor_main);
        s.source_added = true;
    }
    machine::clock().add_alarm_source(&s.source);
}

void stop() {
    State& s = state();
    bool remove_source = false;
    std::thread t;
    {
        std::lock_guard g(s.lock);
        remove_source = s.source_added;
        s.source_added = false;
        s.stop = true;
        t = std::move(s.thread);
    }
    if (remove_source) machine::clock().remove_alarm_source(&s.source);
    s.work.notify_all();
    if (t.joinable()) t.join();
    // Interrupts still connected stay in the pool's leak report.
    std::lock_guard g(s.lock);
    s.connected.clear();
    s.lines.clear();
    s.crashed = false;
    s.serving = 0;
}

}  // namespace kernel::interrupts

using namespace kernel::interrupts;

NTSTATUS IoConnectInterrupt(PKINTERRUPT* InterruptObject, PKSERVICE_ROUTINE ServiceRoutine, PVOID ServiceContext,
                            PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql, KIRQL SynchronizeIrql,
                            KINTERRUPT_MODE, BOOLEAN ShareVector, KAFFINITY, BOOLEAN) {
    kernel::require_passive("IoConnectInterrupt");
    if (!InterruptObject || !ServiceRoutine) return STATUS_INVALID_PARAMETER;
    *InterruptObject = nullptr;
    if (Irql < kernel::kFirstDeviceIrql || Irql > kernel::kLastDeviceIrql || SynchronizeIrql < Irql ||
        SynchronizeIrql > kernel::kLastDeviceIrql)
        return STATUS_INVALID_PARAMETER;
    State& s = state();
    {
        std::lock_guard g(s.lock);
        auto it = s.lines.find(Vector);
        if (it == s.lines.end()) return STATUS_INVALID_PARAMETER;
        for (PKINTERRUPT other : it->second.connections)
            if (!other->ShareVector || !ShareVector) return STATUS_INVALID_PARAMETER;
    }
    auto* irq = static_cast<PKINTERRUPT>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KINTERRUPT), kTag));
    if (!irq) return STATUS_INSUFFICIENT_RESOURCES;
    irq->ServiceRoutine = ServiceRoutine;
    irq->ServiceContext = ServiceContext;
    KeInitializeSpinLock(&irq->OwnLock);
    irq->SpinLock = SpinLock ? SpinLock : &irq->OwnLock;
    irq->Vector = Vector;
    irq->Irql = Irql;
    irq->SynchronizeIrql = SynchronizeIrql;
    irq->ShareVector = ShareVector;
    irq->Running = 0;
    {
        std::lock_guard g(s.lock);
        auto it = s.lines.find(Vector);
        if (it == s.lines.end()) {
            ExFreePoolWithTag(irq, kTag);
            return STATUS_INVALID_PARAMETER;
        }
        it->second.connections.push_back(irq);
        s.connected.insert(irq);
    }
    s.work.notify_one();
    *InterruptObject = irq;
    return STATUS_SUCCESS;
}

void IoDisconnectInterrupt(PKINTERRUPT InterruptObject) {
    kernel::require_passive("IoDisconnectInterrupt");
    State& s = state();
    {
        std::unique_lock lk(s.lock);
        if (!InterruptObject || !s.connected.count(InterruptObject)) {
            lk.unlock();
            kernel::bug_check(INVALID_DRIVER_HANDLING, "IoDisconnectInterrupt of an interrupt that is not connected",
                              reinterpret_cast<ULONG_PTR>(InterruptObject));
        }
        s.connected.erase(InterruptObject);
        auto it = s.lines.find(InterruptObject->Vector);
        if (it != s.lines.end()) {
            auto& c = it->second.connections;
            c.erase(std::remove(c.begin(), c.end(), InterruptObject), c.end());
        }
        s.idle.wait(lk, [&] { return InterruptObject->Running == 0; });
    }
    ExFreePoolWithTag(InterruptObject, kTag);
}

BOOLEAN KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                               PVOID SynchronizeContext) {
    KIRQL old;
    KeRaiseIrql(Interrupt->SynchronizeIrql, &old);
    KeAcquireSpinLockAtDpcLevel(Interrupt->SpinLock);
    const BOOLEAN r = SynchronizeRoutine(SynchronizeContext);
    KeReleaseSpinLockFromDpcLevel(Interrupt->SpinLock);
    KeLowerIrql(old);
    return r;
}

KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT Interrupt) {
    KIRQL old;
    KeRaiseIrql(Interrupt->SynchronizeIrql, &old);
    KeAcquireSpinLockAtDpcLevel(Interrupt->SpinLock);
    return old;
}

void KeReleaseInterruptSpinLock(PKINTERRUPT Interrupt, KIRQL OldIrql) {
    KeReleaseSpinLockFromDpcLevel(Interrupt->SpinLock);
    KeLowerIrql(OldIrql);
}
