// From a card's block interrupt (the card model raising its pin) to its DPC
// having run its work, against the platform's bare DPC from queueing to
// run, in the same run: median and 99th percentile of each, in
// microseconds. The card's DPC work is empty ("DmaWaitMcs" 0), so the
// difference is the interrupt's dispatch and the driver's ISR and DPC. The
// card raises its pin from this thread, as its sample clock does from the
// clock's alarm thread: the ISR runs here and the DPC thread's wake-up is
// the one both paths pay.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "driver_machine.h"
#include "kernel/interrupt_control.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<double> g_card, g_bare;

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Both paths start from the same state: the DPC thread back asleep after
// the previous measurement's DPC (without the pause, a DPC queued at once
// finds it still awake and skips its wake-up).
void Quiet() {
    const auto end = Clock::now() + std::chrono::microseconds(50);
    while (Clock::now() < end) {
    }
}

struct Bare {
    KDPC dpc;
    std::atomic<int> runs{0};
};

void BM_CardInterruptToDpc(benchmark::State& state) {
    DriverMachine m;
    HandStart how;
    CARD_INSTANCE* instance = m.plug_started(0, 0x4780, -1, how);
    if (!instance || !instance->Interrupt) {
        state.SkipWithError("the card did not start");
        return;
    }
    CARD_CONTEXT* ctx = instance->Context;
    ctx->DmaWaitMcs = 0;
    InterlockedExchange(&ctx->IntEnabled, 1);
    auto card = m.card(0);
    card->raise_next_interrupt(ctx->IntSource);  // the start interrupt
    card->raise_next_interrupt(ctx->IntSource);  // the first block: no DPC
    kernel::interrupts::wait_idle();
    Bare bare;
    KeInitializeDpc(&bare.dpc, [](PKDPC, PVOID p, PVOID, PVOID) { ++static_cast<Bare*>(p)->runs; }, &bare);
    for (auto _ : state) {
        // The card: one block interrupt to the end of its DPC.
        Quiet();
        const LONG before = ctx->DpcCount;
        auto t0 = Clock::now();
        card->raise_next_interrupt(ctx->IntSource);
        while (InterlockedCompareExchange(&ctx->DpcCount, 0, 0) == before) {
        }
        auto t1 = Clock::now();
        g_card.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // The bare DPC, queued from this thread.
        const int runs = bare.runs;
        Quiet();
        t0 = Clock::now();
        KeInsertQueueDpc(&bare.dpc, nullptr, nullptr);
        while (bare.runs == runs) {
        }
        t1 = Clock::now();
        g_bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    kernel::interrupts::wait_idle();
}
BENCHMARK(BM_CardInterruptToDpc)->UseRealTime()->Iterations(20000);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double cm = Percentile(g_card, 0.5), cp = Percentile(g_card, 0.99);
    const double bm = Percentile(g_bare, 0.5), bp = Percentile(g_bare, 0.99);
    std::printf("card interrupt to DPC: median %.2f us, p99 %.2f us (%zu samples)\n", cm, cp, g_card.size());
    std::printf("bare DPC queue to run: median %.2f us, p99 %.2f us\n", bm, bp);
    if (bm > 0 && bp > 0) std::printf("ratio: median %.2fx, p99 %.2fx (target at most 1.5x)\n", cm / bm, cp / bp);
    return 0;
}
