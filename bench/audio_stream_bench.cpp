// What a Windows audio render stream costs: a stereo 48 kHz stream of
// 24-in-32 samples written in 10 ms packets through the audio client to a
// card in simhost, with the CPU time of simhost and of the client (every
// thread of each, from the scheduler's counts) per second of audio as a
// fraction of one core; beside the bare reference, the same simhost with
// its card and no stream over the same time. The target is at most 2 % of
// one core for host and client together. Beside both, the floor this
// machine charges for the wake-ups alone: two threads that do nothing but
// sleep to the card's block period (16 frames at 48 kHz) and the driver's
// periodic timer interval, the least a card model in real time costs.
#include <benchmark/benchmark.h>
#include "bench_figures.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audioclient/audio_client.h"
#include "machine/registry.h"
#include "support/simhost_process.h"
#include "win32/device_transport.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSeconds = 5;  // of audio per run
constexpr uint32_t kPacketFrames = 480;

// The CPU time of every thread of a process (ns), from /proc/<pid>/task/*/schedstat.
uint64_t cpu_ns(const std::string& pid) {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
        std::ifstream in(t.path() / "schedstat");
        uint64_t run = 0;
        if (in >> run) total += run;
    }
    return total;
}

struct Share {
    double host = -1, client = -1;  // fraction of one core
};
Share g_stream, g_idle;
double g_floor = -1, g_block_floor = -1;  // fractions of one core

// simhost with one card serving a fresh root.
struct Machine {
    std::filesystem::path root;
    Simhost host;
    bool serving = false;
    explicit Machine(const char* name)
        : root(std::filesystem::temp_directory_path() / (std::string("zx-audio-bench-") + name + "-" +
                                                         std::to_string(getpid()))),
          host((std::filesystem::remove_all(root), root), {"--card", "0:4780"}) {
        ::setenv("ZX8_MACHINE", root.c_str(), 1);
        machine::registry::set_current(nullptr);
        serving = host.wait_for("simhost: serving " + root.string());
        if (serving) win32::set_device_transport(win32::make_remote_transport(root));
    }
    ~Machine() {
        win32::set_device_transport(nullptr);
        host.stop();
        machine::registry::set_current(nullptr);
        std::filesystem::remove_all(root);
    }
};

audioclient::Endpoint first_render() {
    for (int i = 0; i < 200; ++i) {
        auto all = audioclient::list_endpoints(false);
        if (!all.empty()) return all.front();
        std::this_thread::sleep_for(50ms);
    }
    throw audioclient::Error("no render endpoint", 0);
}

void report(benchmark::State& state, const Machine& m, uint64_t host0, uint64_t self0, double seconds, Share* share) {
    share->host = double(cpu_ns(std::to_string(m.host.pid())) - host0) / 1e9 / seconds;
    share->client = double(cpu_ns("self") - self0) / 1e9 / seconds;
    state.counters["host_core_pct"] = 100 * share->host;
    state.counters["client_core_pct"] = 100 * share->client;
}

void render_stream(benchmark::State& state) {
    Machine m("stream");
    if (!m.serving) {
        state.SkipWithError("simhost did not start");
        return;
    }
    try {
        auto s = audioclient::Stream::open(first_render(), {48000, 2, 24});
        std::vector<uint32_t> packet(2 * kPacketFrames);
        uint64_t frame = 0;
        const auto fill = [&] {
            for (;;) {
                for (uint32_t f = 0; f < kPacketFrames; ++f) packet[2 * f] = packet[2 * f + 1] = uint32_t(frame + f) << 8;
                const uint32_t used = s->write(packet.data(), kPacketFrames * 8);
                frame += used / 8;
                if (used < kPacketFrames * 8) return;
            }
        };
        fill();
        s->run();
        for (auto _ : state) {
            const uint64_t host0 = cpu_ns(std::to_string(m.host.pid())), self0 = cpu_ns("self");
            const uint64_t played0 = s->position().PlayOffset;
            const auto t0 = std::chrono::steady_clock::now();
            // A packet every 10 ms, as the audio engine's period goes.
            while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(kSeconds)) {
                std::this_thread::sleep_for(10ms);
                fill();
            }
            const double seconds = double(s->position().PlayOffset - played0) / (48000.0 * 8);
            state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            report(state, m, host0, self0, seconds, &g_stream);
        }
    } catch (const std::exception& x) {
        state.SkipWithError(x.what());
    }
}

void idle_host(benchmark::State& state) {
    Machine m("idle");
    if (!m.serving) {
        state.SkipWithError("simhost did not start");
        return;
    }
    for (auto _ : state) {
        const uint64_t host0 = cpu_ns(std::to_string(m.host.pid())), self0 = cpu_ns("self");
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
        report(state, m, host0, self0, seconds, &g_idle);
    }
}

// A thread that sleeps to absolute deadlines period_ns apart until stop,
// adding its own CPU time (ns) to cpu.
void sleeper(int64_t period_ns, const std::atomic<bool>& stop, std::atomic<uint64_t>& cpu) {
    const auto ns_of = [](clockid_t c) {
        timespec t{};
        clock_gettime(c, &t);
        return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    const int64_t cpu0 = ns_of(CLOCK_THREAD_CPUTIME_ID);
    for (int64_t next = ns_of(CLOCK_MONOTONIC); !stop.load(std::memory_order_relaxed);) {
        next += period_ns;
        const timespec at{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
    cpu += uint64_t(ns_of(CLOCK_THREAD_CPUTIME_ID) - cpu0);
}

void wakeup_floor(benchmark::State& state) {
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> block_cpu{0}, timer_cpu{0};
        const auto t0 = std::chrono::steady_clock::now();
        std::thread block(sleeper, 1'000'000'000LL * 16 / 48000, std::cref(stop), std::ref(block_cpu));
        std::thread timer(sleeper, 500'000LL, std::cref(stop), std::ref(timer_cpu));
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        stop = true;
        block.join();
        timer.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
        g_block_floor = double(block_cpu.load()) / 1e9 / seconds;
        g_floor = g_block_floor + double(timer_cpu.load()) / 1e9 / seconds;
        state.counters["core_pct"] = 100 * g_floor;
    }
}

}  // namespace

BENCHMARK(render_stream)->Name("AudioStream/render_48k_stereo_10ms")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(idle_host)->Name("AudioStream/idle_host")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(wakeup_floor)->Name("AudioStream/wakeup_floor")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Figures summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    if (g_idle.host >= 0)
        std::printf("bare reference, simhost with its card and no stream: host %.2f %% of one core\n", 100 * g_idle.host);
    if (g_floor >= 0)
        std::printf("wake-up floor, two threads that only sleep to the card's block period (333 us) and the "
                    "driver's timer interval (500 us): %.2f %% of one core (the block period alone %.2f %%)\n",
                    100 * g_floor, 100 * g_block_floor);
    if (g_stream.host >= 0)
        std::printf("render stream, 48 kHz stereo in 10 ms packets: host %.2f %% + client %.2f %% = %.2f %% of one "
                    "core per second of audio (at most 2 %%)\n",
                    100 * g_stream.host, 100 * g_stream.client, 100 * (g_stream.host + g_stream.client));
    else
        std::printf("render stream: not measured (the stream did not start)\n");
    if (g_stream.host >= 0 && g_idle.host >= 0)
        std::printf("the stream's own share above the idle host: %.2f %% of one core\n",
                    100 * (g_stream.host - g_idle.host + g_stream.client));
    benchmark::Shutdown();
    return 0;
}
