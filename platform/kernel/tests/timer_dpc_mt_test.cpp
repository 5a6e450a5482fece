// Timer DPCs in real time: the clock's alarm thread expires a timer as a
// clock interrupt would and runs its DPC itself while the DPC processor is
// free; behind a running DPC the timer's DPC joins the queue in order and
// the DPC thread runs it, one DPC at a time.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"

using namespace std::chrono_literals;

namespace {

struct Runs {
    std::mutex m;
    std::vector<std::string> names;
    std::vector<std::thread::id> threads;
    std::vector<KIRQL> irqls;
    std::atomic<bool>* busy = nullptr;  // set while the blocker runs
    bool overlapped = false;
    KEVENT done;
    Runs() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
};

struct Named {
    Runs* runs;
    const char* name;
    KDPC dpc;
    Named(Runs* r, const char* n) : runs(r), name(n) {
        KeInitializeDpc(&dpc, [](PKDPC, PVOID p, PVOID, PVOID) {
            auto* self = static_cast<Named*>(p);
            Runs& r = *self->runs;
            {
                std::lock_guard g(r.m);
                r.names.push_back(self->name);
                r.threads.push_back(std::this_thread::get_id());
                r.irqls.push_back(KeGetCurrentIrql());
                if (r.busy && r.busy->load()) r.overlapped = true;
            }
            KeSetEvent(&r.done, 0, FALSE);
        }, this);
    }
};

bool wait_done(Runs& r) {
    LARGE_INTEGER limit = relative_ms(5000);
    const bool ok = KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, &limit) == STATUS_SUCCESS;
    KeClearEvent(&r.done);
    return ok;
}

TEST(TimerDpcRealTime, TheAlarmThreadRunsATimersDpcWhileTheProcessorIsFreeElseTheQueueKeepsItsOrder) {
    kernel::BootOptions o;
    o.clock.mode = machine::ClockMode::real;
    kernel::ScopedMachine m(o);
    Runs runs;

    // Where a DPC queued at PASSIVE_LEVEL runs: the DPC thread.
    Named plain(&runs, "plain");
    ASSERT_TRUE(KeInsertQueueDpc(&plain.dpc, nullptr, nullptr));
    ASSERT_TRUE(wait_done(runs));
    const std::thread::id dpc_thread = runs.threads.at(0);
    EXPECT_NE(dpc_thread, std::this_thread::get_id());

    // A timer with the processor free: its DPC runs on the thread that
    // expired it, at DISPATCH_LEVEL.
    Named timed(&runs, "timer");
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, relative_ms(2), &timed.dpc);
    ASSERT_TRUE(wait_done(runs));
    ASSERT_EQ(runs.names.size(), 2u);
    EXPECT_NE(runs.threads[1], dpc_thread);
    EXPECT_NE(runs.threads[1], std::this_thread::get_id());
    EXPECT_EQ(runs.irqls[1], DISPATCH_LEVEL);

    // A DPC holds the processor: one queued before the timer expires runs
    // first, the timer's next, one queued after it last, all on the DPC
    // thread after the blocker and never beside it.
    struct Blocker {
        std::atomic<bool> started{false}, release{false}, running{false};
        KDPC dpc;
    } blocker;
    KeInitializeDpc(&blocker.dpc, [](PKDPC, PVOID p, PVOID, PVOID) {
        auto* b = static_cast<Blocker*>(p);
        b->running = true;
        b->started = true;
        while (!b->release) KeStallExecutionProcessor(100);
        b->running = false;
    }, &blocker);
    runs.busy = &blocker.running;
    Named before(&runs, "before"), after(&runs, "after");
    ASSERT_TRUE(KeInsertQueueDpc(&blocker.dpc, nullptr, nullptr));
    while (!blocker.started) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(KeInsertQueueDpc(&before.dpc, nullptr, nullptr));
    KeSetTimer(&timer, relative_ms(2), &timed.dpc);
    for (int i = 0; i < 5000 && !KeReadStateTimer(&timer); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(KeReadStateTimer(&timer));
    ASSERT_TRUE(KeInsertQueueDpc(&after.dpc, nullptr, nullptr));
    {
        std::lock_guard g(runs.m);
        EXPECT_EQ(runs.names.size(), 2u);  // nothing ran beside the blocker
    }
    blocker.release = true;
    KeFlushQueuedDpcs();
    std::lock_guard g(runs.m);
    ASSERT_EQ(runs.names, (std::vector<std::string>{"plain", "timer", "before", "timer", "after"}));
    for (size_t i = 2; i < runs.threads.size(); ++i) {
        EXPECT_EQ(runs.threads[i], dpc_thread) << runs.names[i];
        EXPECT_EQ(runs.irqls[i], DISPATCH_LEVEL) << runs.names[i];
    }
    EXPECT_FALSE(runs.overlapped);
}

// A DPC queued while the alarm thread runs a timer's DPC waits for it and
// then runs on the DPC thread.
TEST(TimerDpcRealTime, ADpcQueuedWhileTheAlarmThreadRunsOneRunsAfterIt) {
    kernel::BootOptions o;
    o.clock.mode = machine::ClockMode::real;
    kernel::ScopedMachine m(o);
    struct Held {
        std::atomic<bool> started{false}, release{false}, running{false};
        std::thread::id thread;
        KDPC dpc;
    } held;
    KeInitializeDpc(&held.dpc, [](PKDPC, PVOID p, PVOID, PVOID) {
        auto* h = static_cast<Held*>(p);
        h->thread = std::this_thread::get_id();
        h->running = true;
        h->started = true;
        while (!h->release) KeStallExecutionProcessor(100);
        h->running = false;
    }, &held);
    Runs runs;
    runs.busy = &held.running;
    Named queued(&runs, "queued");
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, relative_ms(1), &held.dpc);
    for (int i = 0; i < 5000 && !held.started; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(held.started);
    ASSERT_TRUE(KeInsertQueueDpc(&queued.dpc, nullptr, nullptr));
    std::this_thread::sleep_for(5ms);
    {
        std::lock_guard g(runs.m);
        EXPECT_TRUE(runs.names.empty());
    }
    held.release = true;
    ASSERT_TRUE(wait_done(runs));
    std::lock_guard g(runs.m);
    ASSERT_EQ(runs.names, std::vector<std::string>{"queued"});
    EXPECT_NE(runs.threads[0], held.thread);
    EXPECT_FALSE(runs.overlapped);
}

}  // namespace
