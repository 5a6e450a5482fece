// Interrupts raised from several threads while a driver synchronises with
// its service routine: every assertion is served, and the routine never
// runs inside the synchronised section.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/interrupt.h"
#include "kernel/keboot.h"
#include "kernel/pci.h"
#include "kernel/pnp.h"
#include "simcard/card.h"
#include "testmachine/kernel.h"
#include "kernel/interrupt_control.h"

namespace {

struct Shared {
    simcard::Card* card[2] = {};
    std::atomic<int> claimed[2] = {};
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    long counter = 0;  // guarded by the interrupt lock
};
Shared g;

BOOLEAN Isr(PKINTERRUPT, PVOID context) {
    const auto i = reinterpret_cast<uintptr_t>(context);
    if (g.inside) ++g.overlaps;
    if (!g.card[i]->interrupt_asserted()) return FALSE;
    ++g.counter;
    g.card[i]->set_interrupt(false);
    ++g.claimed[i];
    return TRUE;
}

TEST(InterruptsMt, RaisedFromThreadsAndSynchronisedWithTheRoutine) {
    testmachine::Kernel k;
    auto a = std::make_shared<simcard::Card>(simcard::CardConfig::for_model(0x4980));
    auto b = std::make_shared<simcard::Card>(simcard::CardConfig::for_model(0x4780));
    ASSERT_EQ(kernel::pci::plug(0, a), STATUS_SUCCESS);
    ASSERT_EQ(kernel::pci::plug(4, b), STATUS_SUCCESS);  // the same line
    g.card[0] = a.get();
    g.card[1] = b.get();
    const ULONG vector = kernel::pci::slots()[0].vector;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    PKINTERRUPT irq[2] = {};
    for (uintptr_t i = 0; i < 2; ++i)
        ASSERT_EQ(IoConnectInterrupt(&irq[i], Isr, reinterpret_cast<PVOID>(i), &lock, vector, kernel::kDeviceIrql,
                                     kernel::kDeviceIrql, LevelSensitive, TRUE, 1, FALSE),
                  STATUS_SUCCESS);
    constexpr int kRounds = 300;
    std::vector<std::thread> raisers;
    for (int i = 0; i < 2; ++i)
        raisers.emplace_back([i] {
            for (int n = 0; n < kRounds; ++n) {
                while (g.card[i]->interrupt_asserted()) std::this_thread::yield();
                g.card[i]->set_interrupt(true);
            }
        });
    long seen = 0;
    for (int n = 0; n < 2000; ++n)
        KeSynchronizeExecution(
            irq[0],
            [](PVOID out) -> BOOLEAN {
                g.inside = true;
                *static_cast<long*>(out) = g.counter;
                g.inside = false;
                return TRUE;
            },
            &seen);
    for (auto& t : raisers) t.join();
    kernel::interrupts::wait_idle();
    EXPECT_EQ(g.claimed[0] + g.claimed[1], 2 * kRounds);
    EXPECT_EQ(g.overlaps, 0);
    EXPECT_LE(seen, 2 * kRounds);
    for (PKINTERRUPT i : irq) IoDisconnectInterrupt(i);
    EXPECT_EQ(k.shutdown().leak_report, "");
}

}  // namespace
