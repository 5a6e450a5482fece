// Interrupt delivery: a device's pin event services its interrupt on the
// raising thread once the event ends, when that thread may take one; other
// raisers leave it to the interrupt processor. The ISR runs at its
// SynchronizeIrql under its lock either way, its DPC starts after the ISR
// released the lock, and a disconnected routine is never called.
#include <atomic>
#include <chrono>
#include <thread>

#include "kernel/interrupt.h"
#include "kernel/interrupt_control.h"
#include "kernel/pci.h"
#include "kernel_fixture.h"

namespace {

constexpr ULONG kVector = 0x70;
constexpr KIRQL kIrql = kernel::kDeviceIrql;
constexpr KIRQL kSyncIrql = kernel::kDeviceIrql + 2;

// One device on kVector: its routine claims the line while it asserts it.
struct Device {
    KSPIN_LOCK lock = 0;
    PKINTERRUPT irq = nullptr;
    KDPC dpc;
    std::atomic<bool> asserted{false};
    std::atomic<int> calls{0}, isr_runs{0}, dpc_runs{0};
    std::atomic<bool> isr_done{false};
    // What the last ISR and DPC saw.
    std::thread::id isr_thread;
    KIRQL isr_irql = 0;
    bool isr_held_lock = false;
    bool dpc_after_isr = false, dpc_lock_free = false;
    std::thread::id dpc_thread;
    KIRQL dpc_irql = 0;
    std::atomic<bool>* busy = nullptr;  // set while another DPC runs
    bool dpc_overlapped = false;
    std::atomic<bool>* hold = nullptr;  // the ISR stays in service while set
    std::atomic<bool> queued{false};    // the ISR has queued its DPC

    static BOOLEAN Isr(PKINTERRUPT, PVOID p) {
        auto* d = static_cast<Device*>(p);
        ++d->calls;
        if (!d->asserted.exchange(false)) return FALSE;
        kernel::interrupts::set_line(kVector, reinterpret_cast<uintptr_t>(d), false);
        d->isr_thread = std::this_thread::get_id();
        d->isr_irql = KeGetCurrentIrql();
        d->isr_held_lock = d->lock != 0;
        d->isr_done = false;
        KeInsertQueueDpc(&d->dpc, nullptr, nullptr);
        d->queued = true;
        while (d->hold && d->hold->load()) std::this_thread::yield();
        // The DPC thread would be free to run it now: it must not start
        // before this routine has returned and its lock is released.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        d->isr_done = true;
        ++d->isr_runs;
        return TRUE;
    }
    static void Dpc(PKDPC, PVOID p, PVOID, PVOID) {
        auto* d = static_cast<Device*>(p);
        d->dpc_after_isr = d->isr_done;
        d->dpc_lock_free = d->lock == 0;
        d->dpc_thread = std::this_thread::get_id();
        d->dpc_irql = KeGetCurrentIrql();
        d->dpc_overlapped = d->busy && d->busy->load();
        ++d->dpc_runs;
    }

    Device() {
        KeInitializeDpc(&dpc, Dpc, this);
        EXPECT_EQ(IoConnectInterrupt(&irq, Isr, this, &lock, kVector, kIrql, kSyncIrql, LevelSensitive, TRUE, 1, FALSE),
                  STATUS_SUCCESS);
    }
    ~Device() {
        if (irq) IoDisconnectInterrupt(irq);
    }
    void raise() {
        asserted = true;
        kernel::interrupts::set_line(kVector, reinterpret_cast<uintptr_t>(this), true);
    }
};

class InterruptDelivery : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        kernel::interrupts::declare_line(kVector, kIrql);
    }
    static bool served_within(const Device& d, int runs) {
        for (int i = 0; i < 5000 && d.dpc_runs < runs; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kernel::interrupts::wait_idle();
        return d.isr_runs == runs && d.dpc_runs == runs;
    }
};

TEST_F(InterruptDelivery, APinEventServicesItsInterruptOnTheRaisingThreadAfterTheEvent) {
    Device d;
    {
        kernel::pci::PinEvent event;
        d.raise();
        // Inside the event the device may hold its own locks: nothing runs yet.
        EXPECT_EQ(d.isr_runs, 0);
    }
    EXPECT_EQ(d.isr_runs, 1);  // before the event's end returned
    EXPECT_EQ(d.isr_thread, std::this_thread::get_id());
    EXPECT_EQ(d.isr_irql, kSyncIrql);
    EXPECT_TRUE(d.isr_held_lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    ASSERT_TRUE(served_within(d, 1));
    EXPECT_TRUE(d.dpc_after_isr);
    EXPECT_TRUE(d.dpc_lock_free);
    const auto stats = kernel::interrupts::lines();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].served, 1u);
    EXPECT_FALSE(stats[0].asserted);
}

// A processor runs the DPCs its interrupt queued when its IRQL drops: so
// does the raising thread, while no other DPC runs; else the DPC thread
// runs it after the one running, never beside it.
// In real time (virtual time keeps every DPC on the DPC thread, where a
// busy-wait advances the clock outside the alarm that raised the line).
TEST(InterruptDeliveryRealTime, TheIsrsDpcRunsOnTheRaisingThreadOnceTheProcessorIsFree) {
    kernel::BootOptions o;
    o.clock.mode = machine::ClockMode::real;
    kernel::ScopedMachine m(o);
    kernel::interrupts::declare_line(kVector, kIrql);
    Device d;
    {
        kernel::pci::PinEvent event;
        d.raise();
    }
    EXPECT_EQ(d.dpc_runs, 1);  // before the event's end returned
    EXPECT_EQ(d.dpc_thread, std::this_thread::get_id());
    EXPECT_EQ(d.dpc_irql, DISPATCH_LEVEL);
    EXPECT_TRUE(d.dpc_after_isr);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // Another DPC holds the processor: the ISR's DPC waits for it.
    struct Blocker {
        std::atomic<bool> started{false}, release{false}, running{false};
        static void Run(PKDPC, PVOID p, PVOID, PVOID) {
            auto* b = static_cast<Blocker*>(p);
            b->running = true;
            b->started = true;
            while (!b->release) KeStallExecutionProcessor(100);
            b->running = false;
        }
    } blocker;
    KDPC slow;
    KeInitializeDpc(&slow, Blocker::Run, &blocker);
    d.busy = &blocker.running;
    ASSERT_TRUE(KeInsertQueueDpc(&slow, nullptr, nullptr));
    while (!blocker.started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        kernel::pci::PinEvent event;
        d.raise();
    }
    EXPECT_EQ(d.isr_runs, 2);
    EXPECT_EQ(d.dpc_runs, 1);
    blocker.release = true;
    for (int i = 0; i < 5000 && d.dpc_runs < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    KeFlushQueuedDpcs();
    EXPECT_EQ(d.dpc_runs, 2);
    EXPECT_NE(d.dpc_thread, std::this_thread::get_id());
    EXPECT_FALSE(d.dpc_overlapped);
}

// A DPC that an ISR queued is queued for a flush from then on, though its
// processor hands it over only once the service has returned.
TEST_F(InterruptDelivery, AFlushWaitsForTheDpcOfAnIsrStillInService) {
    Device d;
    std::atomic<bool> hold{true};
    d.hold = &hold;
    std::thread raiser([&] {
        kernel::pci::PinEvent event;
        d.raise();
    });
    while (!d.queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<bool> flushed{false};
    std::atomic<int> runs_at_flush{-1};
    std::thread flusher([&] {
        KeFlushQueuedDpcs();
        runs_at_flush = d.dpc_runs.load();
        flushed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(flushed) << "the flush returned while the ISR's DPC waited on its processor";
    hold = false;
    raiser.join();
    flusher.join();
    EXPECT_EQ(runs_at_flush, 1);
    EXPECT_TRUE(served_within(d, 1));
}

// Raisers that may not take the interrupt where they are: the interrupt
// processor services it, with the same guarantees.
TEST_F(InterruptDelivery, OtherRaisersLeaveTheInterruptToTheProcessor) {
    struct Case {
        const char* label;
        KIRQL irql;  // the raiser's IRQL during its event
        bool event;  // inside a pin event
    };
    const Case cases[] = {
        {"no pin event", PASSIVE_LEVEL, false},
        {"at DISPATCH_LEVEL", DISPATCH_LEVEL, true},
        {"at a device IRQL", kIrql, true},
    };
    Device d;
    int runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KIRQL old;
        KeRaiseIrql(c.irql, &old);
        if (c.event) {
            kernel::pci::PinEvent event;
            d.raise();
        } else {
            d.raise();
        }
        KeLowerIrql(old);
        ASSERT_TRUE(served_within(d, ++runs));
        EXPECT_NE(d.isr_thread, std::this_thread::get_id());
        EXPECT_EQ(d.isr_irql, kSyncIrql);
        EXPECT_TRUE(d.isr_held_lock);
        EXPECT_TRUE(d.dpc_after_isr);
        EXPECT_TRUE(d.dpc_lock_free);
    }
}

// A routine synchronised with the ISR from another thread excludes the
// ISR that the raising thread runs: the raiser waits for the lock.
TEST_F(InterruptDelivery, SynchronizedRoutinesExcludeTheRaisersIsr) {
    Device d;
    std::atomic<bool> inside{false}, release{false};
    struct Hold {
        std::atomic<bool>* inside;
        std::atomic<bool>* release;
    } hold{&inside, &release};
    std::thread holder([&] {
        KeSynchronizeExecution(
            d.irq,
            [](PVOID p) -> BOOLEAN {
                auto* h = static_cast<Hold*>(p);
                *h->inside = true;
                while (!*h->release) std::this_thread::yield();
                return TRUE;
            },
            &hold);
    });
    while (!inside) std::this_thread::yield();
    std::thread raiser([&] {
        kernel::pci::PinEvent event;
        d.raise();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(d.isr_runs, 0);
    release = true;
    holder.join();
    raiser.join();
    ASSERT_TRUE(served_within(d, 1));
}

// Two devices share the line; the first connected is asked first.
TEST_F(InterruptDelivery, ADisconnectedRoutineIsNotCalledAndTheSharedOneStillIs) {
    Device first, second;
    {
        kernel::pci::PinEvent event;
        second.raise();
    }
    ASSERT_TRUE(served_within(second, 1));
    EXPECT_EQ(first.calls, 1);  // asked, did not claim
    IoDisconnectInterrupt(first.irq);
    first.irq = nullptr;
    EXPECT_EQ(kernel::interrupts::connected_count(), 1u);
    {
        kernel::pci::PinEvent event;
        second.raise();
    }
    ASSERT_TRUE(served_within(second, 2));
    EXPECT_EQ(first.calls, 1);
}

// An ISR that bug-checks on the raising thread stops the machine's
// interrupts; the raising thread is back at its own IRQL without the
// interrupt's lock, and the DPC it queued before still runs.
TEST(InterruptDeliveryCrash, AnIsrBugCheckOnTheRaisingThreadLeavesItAtItsOwnLevel) {
    kernel::boot();
    kernel::interrupts::declare_line(kVector, kIrql);
    struct Bad {
        KSPIN_LOCK lock = 0;
        KDPC dpc;
        std::atomic<int> isr_runs{0}, dpc_runs{0};
    } bad;
    KeInitializeDpc(&bad.dpc, [](PKDPC, PVOID p, PVOID, PVOID) { ++static_cast<Bad*>(p)->dpc_runs; }, &bad);
    PKINTERRUPT irq = nullptr;
    ASSERT_EQ(IoConnectInterrupt(
                  &irq,
                  [](PKINTERRUPT, PVOID p) -> BOOLEAN {
                      auto* b = static_cast<Bad*>(p);
                      ++b->isr_runs;
                      KeInsertQueueDpc(&b->dpc, nullptr, nullptr);
                      KIRQL old;
                      KeRaiseIrql(HIGH_LEVEL, &old);  // returns at another IRQL
                      return TRUE;
                  },
                  &bad, &bad.lock, kVector, kIrql, kIrql, LevelSensitive, FALSE, 1, FALSE),
              STATUS_SUCCESS);
    for (int i = 0; i < 2; ++i) {
        kernel::pci::PinEvent event;
        kernel::interrupts::set_line(kVector, 1, true);
    }
    EXPECT_EQ(bad.isr_runs, 1);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    kernel::interrupts::wait_idle();
    // The line stays asserted, so the processor thread may take and drop
    // the routine's lock meanwhile: it must come free, never stay held.
    const auto lock_word = [&] { return __atomic_load_n(&bad.lock, __ATOMIC_ACQUIRE); };
    for (int i = 0; i < 5000 && lock_word() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(lock_word(), 0u);
    // On the raising thread, or handed to the DPC thread.
    for (int i = 0; i < 5000 && bad.dpc_runs == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(bad.dpc_runs, 1);
    IoDisconnectInterrupt(irq);
    const kernel::ShutdownReport r = kernel::shutdown();
    ASSERT_TRUE(r.crash);
    EXPECT_EQ(r.crash->code(), IRQL_UNEXPECTED_VALUE);
}

}  // namespace
