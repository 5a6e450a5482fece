// Interrupt lines, connected service routines and the interrupt processor.
#include "kernel/interrupt.h"
#include "kernel/interrupt_control.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ke_internal.h"
#include "kernel/ex.h"
#include "machine/clock.h"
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
    bool serviceable() const { return !sources.empty() && !masked && !connections.empty(); }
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
    bool busy = false;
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
    for (auto& [v, l] : s.lines)
        if (l.serviceable()) return &l;
    return nullptr;
}

// One routine at its SynchronizeIrql under its lock.
BOOLEAN call_routine(PKINTERRUPT irq) {
    KIRQL old;
    KeRaiseIrql(irq->SynchronizeIrql, &old);
    KeAcquireSpinLockAtDpcLevel(irq->SpinLock);
    const int locks_before = cpu().spin_locks_held;
    const BOOLEAN claimed = irq->ServiceRoutine(irq, irq->ServiceContext);
    if (cpu().irql != irq->SynchronizeIrql || cpu().spin_locks_held != locks_before)
        bug_check(IRQL_UNEXPECTED_VALUE, "an interrupt service routine returned at another IRQL or holding a spin lock",
                  cpu().irql, irq->SynchronizeIrql, reinterpret_cast<ULONG_PTR>(irq->ServiceRoutine));
    KeReleaseSpinLockFromDpcLevel(irq->SpinLock);
    KeLowerIrql(old);
    return claimed;
}

void processor_main() {
    auto self = std::make_shared<ThreadObj>();
    self->system = true;
    bind_current_thread(self);
    State& s = state();
    std::unique_lock lk(s.lock);
    for (;;) {
        s.work.wait(lk, [&] { return s.stop || next_serviceable(s); });
        if (s.stop) break;
        Line& line = *next_serviceable(s);
        const std::vector<PKINTERRUPT> batch = line.connections;
        s.busy = true;
        bool claimed = false;
        bool ok = true;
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
        s.busy = false;
        if (!ok) {
            s.crashed = true;
            s.idle.notify_all();
            s.work.wait(lk, [&] { return s.stop; });
            break;
        }
        // The line may have been forgotten by a reset while unlocked.
        auto it = s.lines.find(line.vector);
        if (it != s.lines.end()) {
            if (claimed) {
                ++it->second.served;
            } else if (!it->second.sources.empty()) {
                it->second.masked = true;
                ++it->second.unclaimed;
            }
        }
        s.idle.notify_all();
    }
    s.busy = false;
    s.idle.notify_all();
    lk.unlock();
    reset_current_cpu();
    self->exit_status = STATUS_SUCCESS;
    thread_exited(*self);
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
    {
        std::lock_guard g(s.lock);
        auto it = s.lines.find(vector);
        if (it == s.lines.end()) return;
        Line& l = it->second;
        if (asserted) {
            l.sources.insert(source);
        } else {
            l.sources.erase(source);
            if (l.sources.empty()) l.masked = false;
        }
    }
    s.work.notify_one();
}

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
            s.idle.wait(lk, [&] { return s.crashed || !s.thread.joinable() || (!s.busy && !next_serviceable(s)); });
        }
        dpc_wait_idle();
        std::lock_guard g(s.lock);
        if (s.crashed || !s.thread.joinable() || (!s.busy && !next_serviceable(s))) return;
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
    s.busy = false;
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
