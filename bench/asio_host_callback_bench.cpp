// From the card's block interrupt to the host's bufferSwitchTimeInfo in
// another process: this program is the ASIO host (the driver library
// loaded through the registry and CoCreateInstance, its buffer-switch
// thread calling back here), the card streams in the simhost it starts.
// The interrupt's time is the one the message carries (taken in the
// interrupt service routine, handed to the host in the time code's bytes
// 16..23); the library's completion routine stamps its entry in bytes 0..7,
// which splits the path into the way to the library and the library's own
// part; the driver's switch time (the DPC's rendezvous) is the system time
// the host gets less the correction's average offset, which this host
// works out again from the same instants, and it splits the way to the
// library into the card's interrupt to the DPC (in simhost) and the DPC to
// the completion routine (the read's completion through simhost and the
// transport, the thread's wake-up). Beside it a
// bare eventfd wake-up between two processes at the same period (the
// writer stamps the time, then signals; the reader takes the time once
// woken). The two run in alternating rounds and their latencies are
// pooled, so that a change of the machine's load between rounds moves
// both. Both print their median and 99th percentile (the target is at most
// 2x) and this process's context switches and read/write system calls per
// callback (the target: one wake-up and no round trip per switch). The
// callbacks only stamp: this program's measuring thread sleeps through a
// round and reads the stamps after it, so that the counters hold the
// library's wake-ups and not its own. A third reference gives the eventfd
// wake-up the scheduling of the measured path (the reader in the class the
// library's buffer-switch thread ran in, the writer in the DPC band): the
// host's scheduler puts such a wake-up on another processor, and what it
// costs there is the floor of the measured path on this machine.
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include "asio_library.h"
#include "bench_figures.h"
#include "wakeup_reference.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "asiosdk/asio.h"
#include "machine/host_priority.h"
#include "com/module.h"
#include "com/objbase.h"
#include "support/simhost_process.h"
#include "win32/folders.h"
#include "base/build_paths.h"

namespace {

constexpr int kRounds = 4;
constexpr int kCallbacks = 500;  // a round's
// The first callbacks are left out: the start's own switch carries no
// interrupt of its own, and the stream settles.
constexpr int kSettle = 8;
using asio_library::kClsid;

using wakeup::Figure;
using wakeup::figure_of;
using wakeup::now_ns;
using wakeup::report;
Figure g_host, g_bare, g_floor, g_to_library, g_in_library, g_to_dpc, g_dpc_to_library;
wakeup::Pool g_host_pool, g_bare_pool, g_floor_pool;
machine::priority::Setting g_callback_scheduling;  // the buffer-switch thread's, in its first callback
const machine::priority::Setting g_dpc_band = machine::priority::for_band(machine::priority::Band::dpc);
std::vector<int64_t> g_to_library_ns, g_in_library_ns, g_to_dpc_ns, g_dpc_to_library_ns;  // pooled

void eventfd_wakeup(benchmark::State& state) { wakeup::eventfd_wakeup(state, kCallbacks, &g_bare, &g_bare_pool); }
void realtime_wakeup(benchmark::State& state) {
    if (!g_callback_scheduling.realtime()) {
        state.SkipWithError("the buffer-switch thread did not run real-time");
        return;
    }
    wakeup::eventfd_wakeup(state, kCallbacks, &g_floor, &g_floor_pool, {&g_callback_scheduling, &g_dpc_band});
}

void pool(std::vector<int64_t>& into, const std::vector<int64_t>& round) {
    into.insert(into.end(), round.begin(), round.end());
}

// ---- the ASIO host

// What the callbacks stamp; they run on the library's buffer-switch thread.
struct Stamps {
    std::vector<int64_t> total, to_library, in_library, to_dpc;  // ns, preallocated
    // The correction's offsets again (timeGetTime·1e6 − counter ns), taken
    // at the completion routine's entry, a microsecond before the library's.
    int64_t ring[32] = {};
    int64_t sum = 0;
    int filled = 0;
    std::atomic<int> count{0};
    // Waits, looking every 100 ms, until n callbacks came or the time passed.
    bool await(int n, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (count.load(std::memory_order_acquire) < n) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }
};
Stamps* g_stamps = nullptr;

ASIOTime* on_switch(ASIOTime* time, LONG, ASIOBool) {
    const int64_t entry = now_ns();
    Stamps& s = *g_stamps;
    uint64_t library = 0, interrupt = 0;
    std::memcpy(&library, time->timeCode.future, 8);
    std::memcpy(&interrupt, time->timeCode.future + 16, 8);
    const int i = s.count.load(std::memory_order_relaxed);
    if (i == kSettle) g_callback_scheduling = machine::priority::read(machine::priority::current_tid());
    const int64_t offset = static_cast<int64_t>(library / 1000000 * 1000000) - static_cast<int64_t>(library);
    if (s.filled == 32) s.sum -= s.ring[i % 32];
    else ++s.filled;
    s.ring[i % 32] = offset;
    s.sum += offset;
    const uint64_t system = (uint64_t{time->timeInfo.systemTime.hi} << 32) | time->timeInfo.systemTime.lo;
    const int64_t dpc = static_cast<int64_t>(system) - s.sum / s.filled;
    if (i < static_cast<int>(s.total.size())) {
        s.total[i] = entry - static_cast<int64_t>(interrupt);
        s.to_library[i] = static_cast<int64_t>(library) - static_cast<int64_t>(interrupt);
        s.in_library[i] = entry - static_cast<int64_t>(library);
        s.to_dpc[i] = dpc - static_cast<int64_t>(interrupt);
    }
    // No wake-up of the measuring thread: it looks at the count from time
    // to time, so that the callback's process switches once per switch.
    s.count.store(i + 1, std::memory_order_release);
    return time;
}
void on_switch_plain(LONG, ASIOBool) {}
LONG on_message(LONG selector, LONG, void*, double*) { return selector == kAsioSupportsTimeInfo ? 1 : 0; }

std::filesystem::path g_root;
std::atomic<int64_t> g_period_ns{5'000'000};

void host_callback(benchmark::State& state) {
    Simhost host(g_root, {"--card", "0:4780"});
    if (!asio_library::ready(host, g_root, base::build_path("ZX_DVASIO11"), state)) return;
    Stamps stamps;
    stamps.total.assign(kCallbacks + kSettle + 64, 0);
    stamps.to_library = stamps.in_library = stamps.to_dpc = stamps.total;
    g_stamps = &stamps;
    ASIOCallbacks callbacks{on_switch_plain, nullptr, on_message, on_switch};

    IASIO* asio = nullptr;
    const char* failed = nullptr;
    LONG size = 0;
    ASIOSampleRate rate = 0;
    std::vector<ASIOBufferInfo> infos{{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    if (CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, kClsid, reinterpret_cast<void**>(&asio)) != S_OK)
        failed = "CoCreateInstance";
    else if (asio->init(nullptr) != ASIOTrue)
        failed = "init";
    if (!failed) {
        LONG mn = 0, mx = 0, gran = 0;
        if (asio->getBufferSize(&mn, &mx, &size, &gran) != ASE_OK || asio->getSampleRate(&rate) != ASE_OK)
            failed = "buffer size or rate";
        else if (asio->createBuffers(infos.data(), static_cast<LONG>(infos.size()), size, &callbacks) != ASE_OK)
            failed = "createBuffers";
        else if (asio->start() != ASE_OK)
            failed = "start";
    }
    std::vector<int64_t> total, to_library, in_library, to_dpc, dpc_to_library;
    if (failed) {
        char message[160];
        char text[124] = {};
        if (asio) asio->getErrorMessage(text);
        std::snprintf(message, sizeof message, "the ASIO host failed at %s (%s)", failed, text);
        state.SkipWithError(message);
    } else {
        int consumed = kSettle;
        stamps.await(kSettle, std::chrono::seconds(10));
        // The round's callbacks come while this thread sleeps; the counters
        // count the library's wake-ups, not this thread's.
        wakeup::Counting counting(&g_host_pool);
        const int first = stamps.count.load(std::memory_order_acquire);
        const bool came = stamps.await(consumed + int(state.max_iterations), std::chrono::seconds(5 + kCallbacks / 100));
        const int callbacks = stamps.count.load(std::memory_order_acquire) - first;
        counting.done(uint64_t(std::max(callbacks, 1)));
        for (auto _ : state) {
            if (!came) {
                state.SkipWithError("no callback");
                break;
            }
            const int64_t t = stamps.total[consumed];
            total.push_back(t);
            to_library.push_back(stamps.to_library[consumed]);
            in_library.push_back(stamps.in_library[consumed]);
            to_dpc.push_back(stamps.to_dpc[consumed]);
            dpc_to_library.push_back(stamps.to_library[consumed] - stamps.to_dpc[consumed]);
            ++consumed;
            state.SetIterationTime(double(t) / 1e9);
        }
        asio->stop();
        asio->disposeBuffers();
        if (rate > 0) g_period_ns = static_cast<int64_t>(1e9 * size / rate);
    }
    if (asio) asio->Release();
    g_stamps = nullptr;
    CoFreeUnusedLibraries();
    asio_library::remove();
    host.stop();
    report(state, total, &g_host, &g_host_pool);
    pool(g_to_library_ns, to_library);
    pool(g_in_library_ns, in_library);
    pool(g_to_dpc_ns, to_dpc);
    pool(g_dpc_to_library_ns, dpc_to_library);
    state.counters["frames"] = static_cast<double>(size);
}

}  // namespace

int main(int argc, char** argv) {
    // This process is a program of the simulated PC whose root it makes.
    g_root = asio_library::make_root("zx-asio-host-callback");
    benchmark::Initialize(&argc, argv);
    if (CoInitialize(nullptr) != S_OK) return 1;
    Figures summary;
    wakeup::alternate(&summary, kRounds, "AsioHostCallback/simhost", host_callback, eventfd_wakeup, kCallbacks, g_period_ns,
                      realtime_wakeup);
    CoUninitialize();
    g_host = g_host_pool.figure();
    g_bare = g_bare_pool.figure();
    g_floor = g_floor_pool.figure();
    g_to_library = figure_of(g_to_library_ns);
    g_in_library = figure_of(g_in_library_ns);
    g_to_dpc = figure_of(g_to_dpc_ns);
    g_dpc_to_library = figure_of(g_dpc_to_library_ns);

    double load[3] = {};
    if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
    std::printf("load average %.2f %.2f %.2f, %u processors\n", load[0], load[1], load[2],
                std::thread::hardware_concurrency());
    if (g_bare.median_us > 0)
        std::printf("bare eventfd wake-up across processes:        median %8.1f us, p99 %8.1f us; per wake-up %.2f "
                    "context switches, %.2f read/write system calls\n",
                    g_bare.median_us, g_bare.p99_us, g_bare_pool.switches_per_event(),
                    g_bare_pool.syscalls_per_event());
    if (g_host.median_us > 0 && g_bare.median_us > 0) {
        std::printf("block interrupt to the host's bufferSwitchTimeInfo: median %8.1f us, p99 %8.1f us: "
                    "%.2fx / %.2fx the bare wake-up (at most 2x)\n",
                    g_host.median_us, g_host.p99_us, g_host.median_us / g_bare.median_us,
                    g_host.p99_us / g_bare.p99_us);
        std::printf("  per callback: %.2f context switches, %.2f read/write system calls\n",
                    g_host_pool.switches_per_event(), g_host_pool.syscalls_per_event());
        std::printf("  interrupt to the library's completion routine: median %8.1f us, p99 %8.1f us\n",
                    g_to_library.median_us, g_to_library.p99_us);
        std::printf("    interrupt to the driver's DPC (simhost):     median %8.1f us, p99 %8.1f us\n",
                    g_to_dpc.median_us, g_to_dpc.p99_us);
        std::printf("    DPC to the completion routine:             median %8.1f us, p99 %8.1f us\n",
                    g_dpc_to_library.median_us, g_dpc_to_library.p99_us);
        std::printf("  completion routine to the host's callback:     median %8.1f us, p99 %8.1f us\n",
                    g_in_library.median_us, g_in_library.p99_us);
    } else {
        std::printf("block interrupt to the host's bufferSwitchTimeInfo: not measured (the host did not stream)\n");
    }
    wakeup::print_floor(g_floor, g_bare, g_host);
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
    return 0;
}
