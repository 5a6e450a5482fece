#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "kernel/ex.h"
#include "kernel_fixture.h"
#include "kernel/dpc_control.h"

using namespace std::chrono_literals;

namespace {

using TimerDpcTest = KernelTest;

// Records each run: its name, the clock and the IRQL.
struct Log {
    std::mutex m;
    std::vector<std::string> runs;
    std::vector<int64_t> at;
    KIRQL irql = 0xFF;
    void add(const std::string& s) {
        std::lock_guard g(m);
        runs.push_back(s);
        at.push_back(machine::clock().uptime_ns());
        irql = KeGetCurrentIrql();
    }
};

struct Named {
    Log* log;
    const char* name;
};

void record(PKDPC, PVOID ctx, PVOID, PVOID) {
    auto* n = static_cast<Named*>(ctx);
    n->log->add(n->name);
}

// A DPC that holds the DPC thread until released.
struct Blocker {
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
    KDPC dpc;
    Blocker() {
        KeInitializeDpc(&dpc, [](PKDPC, PVOID c, PVOID, PVOID) {
            auto* b = static_cast<Blocker*>(c);
            b->started.set_value();
            b->released.wait();
        }, this);
    }
    void start() {
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        started.get_future().wait();
    }
};

TEST_F(TimerDpcTest, QueuedTwiceRunsOnceAtDispatchLevel) {
    Log log;
    Named a{&log, "a"};
    KDPC dpc;
    KeInitializeDpc(&dpc, record, &a);
    Blocker blocker;
    blocker.start();
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, reinterpret_cast<PVOID>(1), nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, reinterpret_cast<PVOID>(2), nullptr));
    EXPECT_EQ(dpc.SystemArgument1, reinterpret_cast<PVOID>(1));
    blocker.release.set_value();
    KeFlushQueuedDpcs();
    EXPECT_EQ(log.runs, std::vector<std::string>{"a"});
    EXPECT_EQ(log.irql, DISPATCH_LEVEL);
    // Queued again after it ran.
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    KeFlushQueuedDpcs();
    EXPECT_EQ(log.runs.size(), 2u);
}

TEST_F(TimerDpcTest, ImportanceAndRemoval) {
    Log log;
    Named a{&log, "a"}, b{&log, "b"}, c{&log, "c"};
    KDPC da, db, dc;
    KeInitializeDpc(&da, record, &a);
    KeInitializeDpc(&db, record, &b);
    KeInitializeDpc(&dc, record, &c);
    KeSetImportanceDpc(&db, HighImportance);
    Blocker blocker;
    blocker.start();
    KeInsertQueueDpc(&da, nullptr, nullptr);
    KeInsertQueueDpc(&dc, nullptr, nullptr);
    KeInsertQueueDpc(&db, nullptr, nullptr);
    EXPECT_TRUE(KeRemoveQueueDpc(&dc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dc));
    blocker.release.set_value();
    KeFlushQueuedDpcs();
    EXPECT_EQ(log.runs, (std::vector<std::string>{"b", "a"}));
}

TEST_F(TimerDpcTest, FlushWaitsForTheRunningAndTheQueued) {
    Log log;
    Named a{&log, "a"};
    KDPC da;
    KeInitializeDpc(&da, record, &a);
    Blocker blocker;
    blocker.start();
    KeInsertQueueDpc(&da, nullptr, nullptr);
    std::atomic<bool> flushed{false};
    std::thread flusher([&] {
        KeFlushQueuedDpcs();
        flushed = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(flushed.load());
    blocker.release.set_value();
    flusher.join();
    std::lock_guard g(log.m);
    EXPECT_EQ(log.runs, std::vector<std::string>{"a"});
}

TEST_F(TimerDpcTest, OneShotTimerFiresAtItsDueTime) {
    Log log;
    Named a{&log, "a"};
    KDPC dpc;
    KeInitializeDpc(&dpc, record, &a);
    KTIMER timer;
    KeInitializeTimer(&timer);
    EXPECT_FALSE(KeSetTimer(&timer, relative_ms(10), &dpc));
    EXPECT_TRUE(KeSetTimer(&timer, relative_ms(10), &dpc));  // re-set: was pending
    advance(9999us);
    EXPECT_TRUE(log.runs.empty());
    EXPECT_FALSE(KeReadStateTimer(&timer));
    advance(1us);
    ASSERT_EQ(log.runs.size(), 1u);  // the DPC has run when advance() returns
    EXPECT_EQ(log.at[0], 10'000'000);
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    advance(100ms);
    EXPECT_EQ(log.runs.size(), 1u);

    KeSetTimer(&timer, relative_ms(5), &dpc);
    EXPECT_FALSE(KeReadStateTimer(&timer));  // setting clears the state
    EXPECT_TRUE(KeCancelTimer(&timer));
    advance(10ms);
    EXPECT_EQ(log.runs.size(), 1u);
}

TEST_F(TimerDpcTest, TimersFireInDueOrderAndPeriodicOnesRepeat) {
    Log log;
    Named p{&log, "p"}, x{&log, "x"}, y{&log, "y"};
    KDPC dp, dx, dy;
    KeInitializeDpc(&dp, record, &p);
    KeInitializeDpc(&dx, record, &x);
    KeInitializeDpc(&dy, record, &y);
    KTIMER tp, tx, ty;
    KeInitializeTimer(&tp);
    KeInitializeTimer(&tx);
    KeInitializeTimerEx(&ty, SynchronizationTimer);
    KeSetTimerEx(&tp, relative_ms(5), 10, &dp);
    KeSetTimer(&tx, relative_ms(25), &dx);
    LARGE_INTEGER abs;
    KeQuerySystemTime(&abs);
    abs.QuadPart += 15 * 10000;  // absolute due time, 15 ms from now
    KeSetTimer(&ty, abs, &dy);
    advance(36ms);
    // Equal due times expire in the order the timers were set (p re-arms after y and x were set).
    EXPECT_EQ(log.runs, (std::vector<std::string>{"p", "y", "p", "x", "p", "p"}));
    EXPECT_EQ(log.at, (std::vector<int64_t>{5'000'000, 15'000'000, 15'000'000, 25'000'000, 25'000'000, 35'000'000}));
    EXPECT_TRUE(KeCancelTimer(&tp));
    advance(100ms);
    EXPECT_EQ(log.runs.size(), 6u);
    // A synchronisation timer satisfies one wait and resets.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&ty, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&ty, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(KeWaitForSingleObject(&tx, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&tx, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
}

// The driver's periodic tick re-arms its one-shot timer from the DPC.
struct Rearm {
    KTIMER timer;
    KDPC dpc;
    int runs = 0;
    std::vector<int64_t> at;
};

TEST_F(TimerDpcTest, TimerDpcThatRearmsRunsEveryInterval) {
    Rearm r;
    KeInitializeTimer(&r.timer);
    KeInitializeDpc(&r.dpc, [](PKDPC, PVOID c, PVOID, PVOID) {
        auto* s = static_cast<Rearm*>(c);
        ++s->runs;
        s->at.push_back(machine::clock().uptime_ns());
        KeStallExecutionProcessor(100);  // the tick's own work takes time
        LARGE_INTEGER due;
        due.QuadPart = -5000;  // 500 us
        KeSetTimer(&s->timer, due, &s->dpc);
    }, &r);
    LARGE_INTEGER due;
    due.QuadPart = -5000;
    KeSetTimer(&r.timer, due, &r.dpc);
    advance(3ms);
    // 500, 1100, 1700, 2300, 2900 us: each interval starts after the 100 us of work.
    EXPECT_EQ(r.at, (std::vector<int64_t>{500'000, 1'100'000, 1'700'000, 2'300'000, 2'900'000}));
    KeCancelTimer(&r.timer);
}

TEST_F(TimerDpcTest, TimeQueries) {
    advance(1500ms);
    LARGE_INTEGER f;
    EXPECT_EQ(KeQueryPerformanceCounter(&f).QuadPart, 15'000'000);
    EXPECT_EQ(f.QuadPart, 10'000'000);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart, 96);
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    EXPECT_EQ(KeQueryInterruptTime(), 15'000'000u);
    LARGE_INTEGER st;
    KeQuerySystemTime(&st);
    EXPECT_EQ(st.QuadPart, machine::kDefaultVirtualStartFileTime + 15'000'000);
    EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), 156250u);
}

TEST(TimerDpcBoot, LocalTimeFollowsTheDescription) {
    kernel::BootOptions o;
    o.description = machine::Description::parse("[time]\nutc_offset_minutes = 90\n");
    kernel::ScopedMachine m(o);
    LARGE_INTEGER st, lt, back;
    KeQuerySystemTime(&st);
    ExSystemTimeToLocalTime(&st, &lt);
    EXPECT_EQ(lt.QuadPart - st.QuadPart, 90LL * 60 * 10'000'000);
    ExLocalTimeToSystemTime(&lt, &back);
    EXPECT_EQ(back.QuadPart, st.QuadPart);
}

TEST(TimerDpcBoot, RealTimeTimerFiresOnTheHostClock) {
    kernel::BootOptions o;
    o.clock.mode = machine::ClockMode::real;
    kernel::ScopedMachine m(o);
    KEVENT fired;
    KeInitializeEvent(&fired, NotificationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID e, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(e), 0, FALSE); }, &fired);
    KTIMER t;
    KeInitializeTimer(&t);
    const auto start = std::chrono::steady_clock::now();
    KeSetTimer(&t, relative_ms(20), &dpc);
    LARGE_INTEGER limit = relative_ms(5000);
    EXPECT_EQ(KeWaitForSingleObject(&fired, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    const kernel::ShutdownReport r = m.shutdown();
    EXPECT_FALSE(r.crash);
}

TEST(TimerDpcBoot, DpcEndingAtAnotherLevelStopsTheMachine) {
    kernel::boot();
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    kernel::dpc_wait_idle();
    const kernel::ShutdownReport r = kernel::shutdown();
    ASSERT_TRUE(r.crash);
    EXPECT_EQ(r.crash->code(), IRQL_UNEXPECTED_VALUE);
    EXPECT_NE(r.crash->text().find("a DPC routine returned at PASSIVE_LEVEL"), std::string::npos);
}

}  // namespace
