// The kernel core's audio-path primitives: a DPC from queueing to its end,
// an event handed between two threads, a spin lock round trip, a timed wait
// that is satisfied. Real-time clock, as in simhost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "kernel/ke.h"
#include "testmachine/kernel.h"

namespace {

// A booted kernel on the host's real clock, as in simhost.
struct Machine {
    testmachine::Kernel kernel{testmachine::Kernel::real_time()};
};

void BM_DpcQueueToRun(benchmark::State& state) {
    Machine m;
    struct Ctx {
        KEVENT done;
        KDPC dpc;
    } c;
    KeInitializeEvent(&c.done, SynchronizationEvent, FALSE);
    KeInitializeDpc(&c.dpc, [](PKDPC, PVOID p, PVOID, PVOID) { KeSetEvent(&static_cast<Ctx*>(p)->done, 0, FALSE); }, &c);
    for (auto _ : state) {
        KeInsertQueueDpc(&c.dpc, nullptr, nullptr);
        KeWaitForSingleObject(&c.done, Executive, KernelMode, FALSE, nullptr);
    }
}
BENCHMARK(BM_DpcQueueToRun)->UseRealTime();

void BM_EventPingPong(benchmark::State& state) {
    Machine m;
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (;;) {
            KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
            if (stop) return;
            KeSetEvent(&pong, 0, FALSE);
        }
    });
    for (auto _ : state) {
        KeSetEvent(&ping, 0, FALSE);
        KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
    }
    stop = true;
    KeSetEvent(&ping, 0, FALSE);
    peer.join();
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

void BM_SpinLockRoundTrip(benchmark::State& state) {
    Machine m;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
    }
}
BENCHMARK(BM_SpinLockRoundTrip);

void BM_TimedWaitAlreadySignalled(benchmark::State& state) {
    Machine m;
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, TRUE);
    LARGE_INTEGER t;
    t.QuadPart = -10000;
    for (auto _ : state) benchmark::DoNotOptimize(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t));
}
BENCHMARK(BM_TimedWaitAlreadySignalled);

}  // namespace
BENCHMARK_MAIN();
