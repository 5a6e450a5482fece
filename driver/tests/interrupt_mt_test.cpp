// The card's interrupt routine, its DPC and the periodic timer on a 48 kHz
// card whose interrupt line it shares with another device: the card model
// raises block interrupts from its sample clock on the machine clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver_machine.h"
#include "interrupt/interrupt.h"
#include "kernel/interrupt_control.h"
#include "clock/clock.h"
#include "dma/dma.h"
#include "ports/card_dpc.h"
#include "tavrinzx8/card_registers.h"
#include "kservice/sync.h"
#include "worker/worker.h"

namespace {

// What the ISR counts, read under the interrupt's lock.
struct IsrCounts {
    ULONG count, foreign, spurious, lost, blocks;
    LONG started;
};

BOOLEAN ReadCounts(PVOID p) {
    auto* io = static_cast<std::pair<CARD_CONTEXT*, IsrCounts*>*>(p);
    CARD_CONTEXT* c = io->first;
    *io->second = {c->IntCount, c->IntForeign, c->IntSpurious, c->IntLostBlocks, c->IntBlocks, c->IntStarted};
    return TRUE;
}

// The counts of a quiet card: the start's interrupt test ran and stopped
// its DMA before the case drives the card's sample clock by itself.
BOOLEAN ResetCounts(PVOID p) {
    auto* c = static_cast<CARD_CONTEXT*>(p);
    c->IntCount = c->IntForeign = c->IntSpurious = c->IntLostBlocks = c->IntBlocks = 0;
    InterlockedExchange(&c->IntStarted, 0);
    InterlockedExchange(&c->DpcCount, 0);
    InterlockedExchange(&c->DpcOverlaps, 0);
    return TRUE;
}

// Another device on the card's line: it raises its own level and its
// routine claims it.
struct ForeignDevice {
    ULONG vector;
    PKINTERRUPT irq = nullptr;
    std::atomic<bool> raised{false};
    std::atomic<int> served{0};
    static BOOLEAN Isr(PKINTERRUPT, PVOID self) {
        auto* d = static_cast<ForeignDevice*>(self);
        if (!d->raised.exchange(false)) return FALSE;
        kernel::interrupts::set_line(d->vector, reinterpret_cast<uintptr_t>(d), false);
        ++d->served;
        return TRUE;
    }
    ForeignDevice(const CARD_INSTANCE* card) : vector(card->InterruptVector) {
        const KIRQL level = static_cast<KIRQL>(card->InterruptLevel);
        EXPECT_EQ(IoConnectInterrupt(&irq, Isr, this, nullptr, vector, level, level, LevelSensitive, TRUE,
                                     card->InterruptAffinity, FALSE),
                  STATUS_SUCCESS);
    }
    ~ForeignDevice() {
        if (irq) IoDisconnectInterrupt(irq);
    }
    void raise() {
        const int before = served;
        raised = true;
        kernel::interrupts::set_line(vector, reinterpret_cast<uintptr_t>(this), true);
        while (served == before) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
};

LONG Load(const volatile LONG& word) { return LoadWordAcquire(&word); }

// What the worker and the timer count, read under their locks.
ULONG PeriodicRuns(CARD_CONTEXT* c) {
    WaitMutex(c->HwMutex);
    const ULONG n = c->PeriodicRuns;
    KeReleaseMutex(c->HwMutex, FALSE);
    return n;
}
ULONG TimerTicks(CARD_CONTEXT* c) {
    const KIRQL old = AcquireTimerList(g_DriverGlobal);
    const ULONG n = c->TimerTicks;
    ReleaseTimerList(g_DriverGlobal, old);
    return n;
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class CardInterrupt : public ::testing::Test {
protected:
    void SetUp() override {
        instance = m.plug_started(0, 0x4780);
        ASSERT_NE(instance, nullptr);
        ASSERT_NE(instance->Interrupt, nullptr);
        ctx = instance->Context;
        card = m.card(0);
        kernel::interrupts::wait_idle();
        KeSynchronizeExecution(instance->Interrupt, ResetCounts, ctx);
        InterlockedExchange(&ctx->IntEnabled, 1);  // as the DMA start sets it
    }
    IsrCounts counts() {
        IsrCounts c{};
        std::pair<CARD_CONTEXT*, IsrCounts*> io{ctx, &c};
        KeSynchronizeExecution(instance->Interrupt, ReadCounts, &io);
        return c;
    }
    // A block every 10.7 ms (512 frames) or 42.7 ms (2048 frames) at 48 kHz;
    // the counting tests take the slower one, so that even a slowed-down
    // run serves every block before the next (a late ISR sees two blocks
    // as one, as on the hardware).
    void run_blocks(ULONG blocks) {
        const ULONG target = counts().blocks + blocks;
        ASSERT_TRUE(WaitFor([&] { return counts().blocks >= target; }));
    }
    void stop() {
        card->stop_sample_clock();
        kernel::interrupts::wait_idle();
    }

    DriverMachine m;
    CARD_INSTANCE* instance = nullptr;
    CARD_CONTEXT* ctx = nullptr;
    std::shared_ptr<simcard::Card> card;
};

TEST_F(CardInterrupt, ForeignInterruptsAreLeftToTheirDeviceAndBlockInterruptsGetOneDpcEach) {
    ForeignDevice other(instance);
    for (int i = 0; i < 5; ++i) other.raise();
    kernel::interrupts::wait_idle();
    IsrCounts c = counts();
    EXPECT_EQ(c.spurious, 5u);  // asked first, the card's routine claimed none
    EXPECT_EQ(c.count, 0u);
    EXPECT_EQ(Load(ctx->DpcCount), 0);

    card->start_sample_clock(48000, 2048, ctx->IntSource);
    run_blocks(20);
    other.raise();  // while the card runs
    stop();
    c = counts();
    EXPECT_EQ(c.started, 1);
    EXPECT_EQ(c.count, c.blocks + 1);  // the start interrupt, then the blocks
    EXPECT_EQ(c.spurious, 6u);
    EXPECT_EQ(c.lost, 0u);
    // The first block repeats the start's half and has no DPC.
    EXPECT_EQ(static_cast<ULONG>(Load(ctx->DpcCount)), c.blocks - 1);
    EXPECT_EQ(Load(ctx->DpcOverlaps), 0);
    EXPECT_EQ(ctx->DpcSnapshot.Block, ULONG64{c.count} - 2);
    EXPECT_EQ(ctx->DpcSnapshot.HwPosition, c.blocks * 2048);
    EXPECT_EQ(other.served, 6);
}

TEST_F(CardInterrupt, ARepeatedHalfCountsOneLostBlockAndItsDpcStillRuns) {
    card->start_sample_clock(48000, 2048, ctx->IntSource);
    run_blocks(5);
    card->repeat_next_half();
    run_blocks(5);
    stop();
    const IsrCounts c = counts();
    EXPECT_EQ(c.lost, 1u);
    EXPECT_EQ(static_cast<ULONG>(Load(ctx->DpcCount)), c.blocks - 1);
}

// The DMA started and stopped three times after the start's interrupt
// test (itself a start) on a 4 kHz clock, a block every 4 ms: each start's
// first block repeats the start's half without a DPC, so no start counts
// a lost block or a DPC of its own, and the block number starts again.
TEST_F(CardInterrupt, EveryDmaStartCountsItsBlocksAfresh) {
    {
        DeviceMutexLock(TRUE);
        SetSourceRate(ctx->ClockSources[CLOCK_INTERNAL], 4000);
        DeviceMutexLock(FALSE);
    }
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        const LONG dpcs = Load(ctx->DpcCount);
        ASSERT_TRUE(StartDma(ctx));
        run_blocks(6);
        StopDma(ctx);
        WriteRegisterBits(ctx, zx8reg::kRun, zx8reg::kRunRunning, 0);
        WaitForDpc(ctx);
        const IsrCounts c = counts();
        EXPECT_EQ(c.lost, 0u);
        EXPECT_EQ(c.count, c.blocks + 1);  // this start's interrupt, then its blocks
        EXPECT_EQ(static_cast<ULONG>(Load(ctx->DpcCount) - dpcs), c.blocks - 1);
        EXPECT_EQ(ctx->DpcSnapshot.Block, ULONG64{c.count} - 2);
    }
}

TEST_F(CardInterrupt, ACardThatLeftTheBusIsNotClaimed) {
    card->start_sample_clock(48000, 512, ctx->IntSource);
    run_blocks(2);
    stop();
    EXPECT_EQ(counts().foreign, 0u);
    card->detached();  // the card is gone: its status reads all ones
    EXPECT_FALSE(CardIsr(nullptr, instance));
    EXPECT_EQ(counts().foreign, 1u);
    EXPECT_FALSE(CardIsr(nullptr, reinterpret_cast<PVOID>(0x1234)));  // not a card instance
}

TEST_F(CardInterrupt, OverlappingDpcsLeaveTheNestingWordAtZeroAndTheCardStops) {
    ctx->DmaWaitMcs = 20000;  // the DPC body waits 20 ms
    card->start_sample_clock(48000, 512, ctx->IntSource);
    PDEVICE_OBJECT pdo = PrivateHeader(instance->Fdo)->Pdo;
    int forced = 0;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(WaitFor([&] { return Load(ctx->DpcNesting) != 0; }));
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        CardDpcWork(&pdo->Dpc, pdo, nullptr, instance);  // a DPC of the card on another processor
        KeLowerIrql(old);
        ++forced;
    }
    stop();
    EXPECT_GE(Load(ctx->DpcOverlaps), forced);
    EXPECT_EQ(Load(ctx->DpcNesting), 0);
    card->start_sample_clock(48000, 512, ctx->IntSource);  // still running when the card goes
    run_blocks(3);
    EXPECT_EQ(m.unplug(0), STATUS_SUCCESS);  // StopCard waits for the nesting word
    EXPECT_EQ(kernel::interrupts::connected_count(), 0u);
}

// ---------------------------------------------------------------- the periodic timer

TEST(TimerRearm, TheIntervalLessTheTickWithAFloorOf500) {
    struct Case {
        ULONG interval;
        LONGLONG tickUs;
        LONGLONG rearm;
    };
    const LONGLONG f = 10'000'000;
    for (const Case& c : {Case{2000, 300, 1700}, Case{500, 0, 500}, Case{500, 300, 500}, Case{2000, 1600, 500},
                          Case{2000, 2600, 500}, Case{1000, 499, 501}}) {
        EXPECT_EQ(TimerRearmMicroseconds(c.interval, 1000, 1000 + c.tickUs * 10, f), c.rearm)
            << c.interval << " " << c.tickUs;
    }
}

struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
};
Gate g_gate;

void BlockingJob(WORKER_JOB*) {
    g_gate.entered = true;
    while (!g_gate.open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(CardInterrupt, AWorkerBlockedForTenPeriodicTicksGetsItsPeriodicJobOnce) {
    g_gate.entered = false;
    g_gate.open = false;
    ASSERT_EQ(QueueJob(ctx, BlockingJob), 1);
    ASSERT_TRUE(WaitFor([] { return g_gate.entered.load(); }));
    const ULONG runs = PeriodicRuns(ctx);
    const ULONG ticks = TimerTicks(ctx);
    // Ten periodic ticks (every fifth timer tick) while the worker is blocked.
    ASSERT_TRUE(WaitFor([&] { return TimerTicks(ctx) >= ticks + 50; }));
    // Held: the timer leaves the card alone, so nothing is queued after the release.
    HoldTimer(ctx);
    g_gate.open = true;
    ASSERT_TRUE(WaitFor([&] { return PeriodicRuns(ctx) == runs + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(PeriodicRuns(ctx), runs + 1);
    const ULONG held = TimerTicks(ctx);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(TimerTicks(ctx), held);
    EXPECT_EQ(Load(g_DriverGlobal->TimerActiveCards), 0);
    ReleaseTimer(ctx);
    EXPECT_EQ(Load(g_DriverGlobal->TimerActiveCards), 1);
    ASSERT_TRUE(WaitFor([&] { return TimerTicks(ctx) > held; }));
}

std::atomic<bool> g_pendingRan{false};
void PendingJob(WORKER_JOB*) { g_pendingRan = true; }

// Runs until the card's removal has queued the quit job (at the head).
void HoldUntilQuitQueued(WORKER_JOB* job) {
    g_gate.entered = true;
    for (;;) {
        auto* first = static_cast<WORKER_JOB*>(ListFirst(job->Context->Worker->Jobs));
        if (first && !first->Routine) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(CardInterrupt, RemovingACardWithAJobPendingRunsTheQuitJobFirstAndEndsTheThread) {
    g_gate.entered = false;
    g_pendingRan = false;
    ASSERT_EQ(QueueJob(ctx, HoldUntilQuitQueued), 1);
    ASSERT_TRUE(WaitFor([] { return g_gate.entered.load(); }));
    ASSERT_EQ(QueueJob(ctx, PendingJob), 1);  // behind the running job
    EXPECT_EQ(m.unplug(0), STATUS_SUCCESS);   // waits for the worker's thread
    EXPECT_FALSE(g_pendingRan);
    EXPECT_EQ(CardContextCount(), 0u);
}

}  // namespace
