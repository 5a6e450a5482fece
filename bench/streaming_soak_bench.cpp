// Streaming under load: two ZX8 cards on one sync bus stream ASIO at 64
// frames to this program (the driver library loaded through COM, one
// output on each card), and a stereo Windows audio stream plays beside
// them, while rounds alternate between a quiet machine and one whose every
// processor a spinning shell keeps busy at normal priority. Per condition
// it prints the switches the driver's engine signalled with no read
// pending, the blocks the cards replayed (underruns), the switches that
// reached the host a buffer period or more after their interrupt, and the
// interrupt-to-callback median and 99th percentile; the goal is no missed
// switch and no underrun under load. Beside them, the processor time the
// hypervisor took from this virtual machine meanwhile: a processor taken
// for milliseconds stops even the real-time card clock on it, and the
// blocks it owed come in a burst once it runs again, faster than the three
// reads the library keeps pending. ZX_SOAK_SECONDS sets the whole run
// (10 s unless said; the rounds are 2.5 s each). The machine's own floor
// beside them: a bare thread in the card clock's real-time band sleeping to
// the same period's grid, with nothing of the project on its path; each of
// its wake-ups a period or more late is a stall the card's clock would have
// met too, and the periods it spans are the switches such a stall costs.
#include <signal.h>
#include <sched.h>
#include <time.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include "asio_library.h"
#include "bench_figures.h"
#include "wakeup_reference.h"

#include <algorithm>
#include <cerrno>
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
#include "audioclient/audio_client.h"
#include "com/module.h"
#include "com/objbase.h"
#include "machine/card_counts.h"
#include "machine/host_priority.h"
#include "support/simhost_process.h"
#include "base/build_paths.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using wakeup::now_ns;

using asio_library::kClsid;
constexpr LONG kFrames = 64;
constexpr double kRoundSeconds = 2.5;

std::filesystem::path g_root;

// The interrupt-to-callback time of every switch, in order.
std::vector<int64_t> g_latency;
std::atomic<size_t> g_callbacks{0};

ASIOTime* on_switch(ASIOTime* time, LONG, ASIOBool) {
    const int64_t entry = now_ns();
    uint64_t interrupt = 0;
    std::memcpy(&interrupt, time->timeCode.future + 16, 8);
    const size_t i = g_callbacks.load(std::memory_order_relaxed);
    if (i < g_latency.size()) g_latency[i] = entry - static_cast<int64_t>(interrupt);
    g_callbacks.store(i + 1, std::memory_order_release);
    return time;
}
void on_switch_plain(LONG, ASIOBool) {}
LONG on_message(LONG selector, LONG, void*, double*) { return selector == kAsioSupportsTimeInfo ? 1 : 0; }

// A spinning shell per processor, in the normal class at nice 0 whatever
// this process runs at, until stopped.
class Load {
public:
    void start() {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sched_param normal{};
        posix_spawnattr_setschedpolicy(&attr, SCHED_OTHER);
        posix_spawnattr_setschedparam(&attr, &normal);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSCHEDULER);
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            char sh[] = "sh", c[] = "-c", loop[] = "while :; do :; done";
            char* argv[] = {sh, c, loop, nullptr};
            pid_t pid = 0;
            if (posix_spawnp(&pid, "sh", nullptr, &attr, argv, environ) == 0) pids_.push_back(pid);
        }
        posix_spawnattr_destroy(&attr);
    }
    void stop() {
        for (pid_t p : pids_) kill(p, SIGKILL);
        for (pid_t p : pids_) waitpid(p, nullptr, 0);
        pids_.clear();
    }
    ~Load() { stop(); }

private:
    std::vector<pid_t> pids_;
};

// A stereo render stream of noise (never periodic, never silent) on the
// first endpoint that opens but the first (its pair is the ASIO session's);
// it opens before the ASIO buffers are made.
class WdmStream {
public:
    bool start() {
        const auto all = audioclient::list_endpoints(false);
        for (size_t i = 1; i < all.size(); ++i) {
            const auto& e = all[i];
            try {
                stream_ = audioclient::Stream::open(e, {48000, 2, 24});
                name_ = e.name;
                break;
            } catch (const audioclient::Error& x) {
                if (!tried_.empty()) tried_ += "; ";
                tried_ += e.name + ": " + x.what();
            }
        }
        if (!stream_) return false;
        thread_ = std::thread([this] { feed(); });
        return true;
    }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        stream_.reset();
    }
    const std::string& name() const { return name_; }
    const std::string& tried() const { return tried_; }
    uint64_t frames_written() const { return written_; }
    ~WdmStream() { stop(); }

private:
    void feed() {
        std::vector<uint8_t> packet(size_t(480) * stream_->frame_bytes());  // 10 ms
        uint32_t seed = 12345;
        size_t pending = 0, offset = 0;
        bool running = false;
        while (!done_) {
            if (!pending) {
                for (auto& b : packet) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24) | 1;
                pending = packet.size();
                offset = 0;
            }
            const uint32_t took = stream_->write(packet.data() + offset, uint32_t(pending));
            written_ += took / stream_->frame_bytes();
            offset += took;
            pending -= took;
            if (!running) {
                stream_->run();
                running = true;
            }
            if (pending) std::this_thread::sleep_for(2ms);
        }
        stream_->stop();
    }
    std::unique_ptr<audioclient::Stream> stream_;
    std::string name_, tried_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> written_{0};
};

struct Condition {
    std::vector<int64_t> latency;
    uint64_t missed = 0, replayed = 0, late = 0, switches = 0;
    uint64_t floor_late = 0;  // the bare sleeper's wake-ups a period or more late
    uint64_t floor_periods = 0;  // the whole periods those wake-ups came late by
    int64_t floor_worst_ns = 0;
    double seconds = 0;
    double steal_ms = 0;  // the processors' time the hypervisor ran something else
};

// A thread in the device clock's band that sleeps to absolute times on the
// buffer period's grid and counts the wake-ups that came a period or more
// after their time and the whole periods they were late by (after one, the
// grid starts again from the wake-up).
class BareSleeper {
public:
    void start(int64_t period_ns) {
        period_ = period_ns;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint64_t late() const { return late_.load(std::memory_order_relaxed); }
    uint64_t periods() const { return periods_.load(std::memory_order_relaxed); }
    // The worst lateness since the last call.
    int64_t take_worst() { return worst_.exchange(0, std::memory_order_relaxed); }
    bool realtime() const { return realtime_; }

private:
    void run() {
        realtime_ = machine::priority::enter_band(machine::priority::Band::device_clock);
        int64_t due = now_ns();
        while (!done_.load(std::memory_order_relaxed)) {
            due += period_;
            timespec t{time_t(due / 1000000000), long(due % 1000000000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
            }
            const int64_t lateness = now_ns() - due;
            if (lateness > worst_.load(std::memory_order_relaxed)) worst_.store(lateness, std::memory_order_relaxed);
            if (lateness >= period_) {
                late_.fetch_add(1, std::memory_order_relaxed);
                periods_.fetch_add(uint64_t(lateness / period_), std::memory_order_relaxed);
                due = now_ns();
            }
        }
    }
    int64_t period_ = 0;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> late_{0}, periods_{0};
    std::atomic<int64_t> worst_{0};
    bool realtime_ = false;
};

// Milliseconds of steal time of all processors so far (the host's own
// count of the time this virtual machine's processors were not running).
double steal_ms() {
    FILE* f = std::fopen("/proc/stat", "r");
    if (!f) return 0;
    unsigned long long v[8] = {};
    const int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
                              &v[5], &v[6], &v[7]);
    std::fclose(f);
    const long tick = sysconf(_SC_CLK_TCK);
    return n == 8 && tick > 0 ? double(v[7]) * 1000.0 / double(tick) : 0;
}
Condition g_quiet, g_loaded;
std::string g_setup;

void add_counts(Condition& c, const std::vector<machine::SlotCounts>& run) {
    uint64_t missed = 0;
    for (const auto& s : run) {
        missed = std::max(missed, s.counts.missed_switches);  // every card reports the engine's
        c.replayed += machine::replayed_total(s.counts);
    }
    c.missed += missed;
}

void soak(benchmark::State& state) {
    const char* env = std::getenv("ZX_SOAK_SECONDS");
    const double seconds = env ? std::max(2 * kRoundSeconds, std::atof(env)) : 10.0;
    const int rounds = std::max(2, int(seconds / kRoundSeconds)) & ~1;
    Simhost host(g_root, {"--card", "0:4780,sync_bus=one", "--card", "1:4780,sync_bus=one"});
    if (!asio_library::ready(host, g_root, base::build_path("ZX_DVASIO11"), state)) return;
    ASIOCallbacks callbacks{on_switch_plain, nullptr, on_message, on_switch};
    IASIO* asio = nullptr;
    const char* failed = nullptr;
    LONG size = kFrames, ins = 0, outs = 0;
    ASIOSampleRate rate = 0;
    std::vector<ASIOBufferInfo> infos;
    if (CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, kClsid, reinterpret_cast<void**>(&asio)) != S_OK)
        failed = "CoCreateInstance";
    else if (asio->init(nullptr) != ASIOTrue)
        failed = "init";
    if (!failed) {
        LONG mn = 0, mx = 0, pref = 0, gran = 0;
        if (asio->getBufferSize(&mn, &mx, &pref, &gran) != ASE_OK || asio->getSampleRate(&rate) != ASE_OK ||
            asio->getChannels(&ins, &outs) != ASE_OK || outs < 2)
            failed = "the buffer sizes, rate or channels";
        size = std::clamp(kFrames, mn, mx);
        // The first output of each card (the cards are alike).
        infos = {{ASIOFalse, 0, {}}, {ASIOFalse, outs / 2, {}}};
    }
    g_latency.assign(size_t(seconds * 48000 / size * 1.5) + 1024, 0);
    g_callbacks = 0;
    WdmStream wdm;
    std::string wdm_failure;
    if (!failed && !wdm.start()) {
        failed = "the Windows audio stream";
        wdm_failure = wdm.tried().empty() ? "no render endpoint" : wdm.tried();
    }
    if (!failed && asio->createBuffers(infos.data(), LONG(infos.size()), size, &callbacks) != ASE_OK)
        failed = "createBuffers";
    if (!failed && asio->start() != ASE_OK) failed = "start";
    if (failed) {
        char text[124] = {};
        if (asio) asio->getErrorMessage(text);
        state.SkipWithError((std::string("the soak failed at ") + failed + " (" + text + wdm_failure + ")").c_str());
    } else {
        g_setup = std::to_string(size) + " frames at " + std::to_string(int(rate)) + " Hz, outputs 0 and " +
                  std::to_string(outs / 2) + " of " + std::to_string(outs) + "; Windows audio on \"" + wdm.name() + "\"";
        const double period_ns = 1e9 * size / (rate > 0 ? rate : 48000);
        std::this_thread::sleep_for(200ms);  // settled
        BareSleeper floor;
        floor.start(int64_t(period_ns));
        Load load;
        for (auto _ : state) {
            for (int r = 0; r < rounds; ++r) {
                const bool loaded = r % 2;
                Condition& c = loaded ? g_loaded : g_quiet;
                if (loaded) load.start();
                std::this_thread::sleep_for(100ms);
                const auto before = machine::ask_all_card_counts(g_root);
                const size_t first = g_callbacks.load(std::memory_order_acquire);
                const double stolen = steal_ms();
                const uint64_t floor_late = floor.late(), floor_periods = floor.periods();
                floor.take_worst();
                const int64_t began = now_ns();
                std::this_thread::sleep_for(std::chrono::duration<double>(kRoundSeconds));
                const size_t last = std::min(g_callbacks.load(std::memory_order_acquire), g_latency.size());
                c.seconds += double(now_ns() - began) / 1e9;
                c.steal_ms += steal_ms() - stolen;
                c.floor_late += floor.late() - floor_late;
                c.floor_periods += floor.periods() - floor_periods;
                c.floor_worst_ns = std::max(c.floor_worst_ns, floor.take_worst());
                add_counts(c, machine::counts_since(machine::ask_all_card_counts(g_root), before));
                load.stop();
                for (size_t i = first; i < last; ++i) {
                    c.latency.push_back(g_latency[i]);
                    c.late += double(g_latency[i]) >= period_ns;
                }
                c.switches += last - first;
            }
            state.SetIterationTime(seconds);
        }
        floor.stop();
        if (!floor.realtime()) g_setup += "; the bare sleeper runs in the normal class (no real-time class here)";
        asio->stop();
        g_setup += ", " + std::to_string(wdm.frames_written()) + " frames written to it";
        wdm.stop();
        asio->disposeBuffers();
    }
    if (asio) asio->Release();
    CoFreeUnusedLibraries();
    asio_library::remove();
    host.stop();
}

void print(const char* name, const Condition& c) {
    const wakeup::Figure f = wakeup::figure_of(c.latency);
    std::printf("%-8s %6.1f s: %7llu switches, %4llu missed (engine), %4llu underruns (blocks the cards replayed), "
                "%4llu late; interrupt to callback median %7.1f us, p99 %8.1f us; processor time stolen by the "
                "hypervisor %.0f ms (all processors); the machine's floor: a bare real-time sleeper on the same "
                "period woke a period or more late %llu times, by %llu periods in all, worst %.2f ms\n",
                name, c.seconds, static_cast<unsigned long long>(c.switches), static_cast<unsigned long long>(c.missed),
                static_cast<unsigned long long>(c.replayed), static_cast<unsigned long long>(c.late), f.median_us,
                f.p99_us, c.steal_ms, static_cast<unsigned long long>(c.floor_late),
                static_cast<unsigned long long>(c.floor_periods), double(c.floor_worst_ns) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    g_root = asio_library::make_root("zx-streaming-soak");
    benchmark::Initialize(&argc, argv);
    if (CoInitialize(nullptr) != S_OK) return 1;
    benchmark::RegisterBenchmark("StreamingSoak/two_cards_asio_and_wdm", soak)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RunSpecifiedBenchmarks();
    CoUninitialize();
    double load[3] = {};
    if (getloadavg(load, 3) != 3) load[0] = -1;
    std::printf("streaming soak: %s; load average %.2f at the end, %u processors\n", g_setup.c_str(), load[0],
                std::thread::hardware_concurrency());
    print("quiet", g_quiet);
    print("loaded", g_loaded);
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
    return 0;
}
