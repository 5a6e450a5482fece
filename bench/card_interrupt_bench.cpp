// From a card's block interrupt (the card model raising its pin) to its DPC
// having run its work, against the platform's bare DPC from queueing to
// run, in the same run: median and 99th percentile of each, in
// microseconds. The card's DPC work is empty ("DmaWaitMcs" 0), so the
// difference is the interrupt's dispatch and the driver's ISR and DPC. The
// card raises its pin from this thread, as its sample clock does from the
// clock's alarm thread: the ISR runs here and the DPC thread's wake-up is
// the one both paths pay. Interleaved with both, the queued DPC's work
// without the kernel stand-in: a host thread in the DPC's real-time band
// woken through an eventfd from this thread (a wake-up and nothing else).
// A card path far below both runs its DPC on this thread as the interrupt
// ends, without the wake-up. The reference of the card path does its work:
// a host thread in the DPC band, woken through an eventfd, runs the card's
// own DPC routine at DISPATCH_LEVEL (the snapshot copy under the
// interrupt's lock, the ASIO rendezvous, the block transfer), so that the
// ratio between them is what the interrupt's dispatch, the ISR and the
// kernel's DPC machinery add; and the same routine called on this thread,
// the work of the inline path alone.
#include <sys/eventfd.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "driver_machine.h"
#include "kernel/interrupt_control.h"
#include "machine/host_priority.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<double> g_card, g_bare, g_thread, g_work, g_direct;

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

// A host thread in the DPC band that counts each eventfd wake-up.
class BareThread {
public:
    BareThread() : fd_(::eventfd(0, EFD_CLOEXEC)) {
        thread_ = std::thread([this] {
            machine::priority::enter_band(machine::priority::Band::dpc);
            uint64_t v;
            while (::read(fd_, &v, sizeof v) == sizeof v && !stop_) ++runs;
        });
    }
    ~BareThread() {
        stop_ = true;
        wake();
        thread_.join();
        ::close(fd_);
    }
    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    }
    std::atomic<int> runs{0};

private:
    const int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A host thread in the DPC band that runs a DPC routine itself at each
// eventfd wake-up, as the DPC thread would run it.
class DpcWorkThread {
public:
    explicit DpcWorkThread(PKDPC dpc, PVOID a1, PVOID a2) : fd_(::eventfd(0, EFD_CLOEXEC)) {
        thread_ = std::thread([this, dpc, a1, a2] {
            machine::priority::enter_band(machine::priority::Band::dpc);
            uint64_t v;
            while (::read(fd_, &v, sizeof v) == sizeof v && !stop_) {
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                dpc->DeferredRoutine(dpc, dpc->DeferredContext, a1, a2);
                KeLowerIrql(old);
            }
        });
    }
    ~DpcWorkThread() {
        stop_ = true;
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
        thread_.join();
        ::close(fd_);
    }
    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    }

private:
    const int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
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
    BareThread woken;
    PDEVICE_OBJECT pdo = PrivateHeader(instance->Fdo)->Pdo;
    DpcWorkThread worker(&pdo->Dpc, nullptr, instance);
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
        // The host thread's wake-up alone.
        const int woke = woken.runs;
        Quiet();
        t0 = Clock::now();
        woken.wake();
        while (woken.runs == woke) {
        }
        t1 = Clock::now();
        g_thread.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // The card's DPC work on a host thread woken for it.
        const LONG done = ctx->DpcCount;
        Quiet();
        t0 = Clock::now();
        worker.wake();
        while (InterlockedCompareExchange(&ctx->DpcCount, 0, 0) == done) {
        }
        t1 = Clock::now();
        g_work.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        // The same work called on this thread, as the inline path runs it.
        Quiet();
        t0 = Clock::now();
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            pdo->Dpc.DeferredRoutine(&pdo->Dpc, pdo->Dpc.DeferredContext, nullptr, instance);
            KeLowerIrql(old);
        }
        t1 = Clock::now();
        g_direct.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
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
    const double tm = Percentile(g_thread, 0.5), tp = Percentile(g_thread, 0.99);
    std::printf("bare DPC queue to run: median %.2f us, p99 %.2f us\n", bm, bp);
    std::printf("bare host thread wake-up in the DPC band (eventfd): median %.2f us, p99 %.2f us\n", tm, tp);
    if (bm > 0 && bp > 0) std::printf("ratio to the bare DPC: median %.2fx, p99 %.2fx (target at most 1.5x)\n", cm / bm, cp / bp);
    const double wm = Percentile(g_work, 0.5), wp = Percentile(g_work, 0.99);
    std::printf("the card's DPC work on a host thread woken for it (eventfd, DPC band): median %.2f us, p99 %.2f us\n",
                wm, wp);
    if (wm > 0 && wp > 0)
        std::printf("ratio to the same work on a woken host thread: median %.2fx, p99 %.2fx\n", cm / wm, cp / wp);
    const double dm = Percentile(g_direct, 0.5), dp = Percentile(g_direct, 0.99);
    std::printf("the card's DPC work called on this thread (the inline path's work alone): median %.2f us, p99 %.2f us\n",
                dm, dp);
    if (dm > 0 && dp > 0)
        std::printf("ratio to the inline path's work alone: median %.2fx, p99 %.2fx (the rest is the interrupt's "
                    "dispatch and the ISR)\n",
                    cm / dm, cp / dp);
    if (tm > 0 && tp > 0)
        std::printf("ratio to the host thread's wake-up: median %.2fx, p99 %.2fx; the bare DPC's: %.2fx, %.2fx\n", cm / tm,
                    cp / tp, bm / tm, bp / tp);
    return 0;
}
