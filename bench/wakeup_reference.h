// Latency figures and the bare reference of the wake-up benchmarks: one
// process wakes another through an eventfd at a period, the time from the
// write to the reader's return measured through a shared stamp.
#pragma once

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "machine/host_priority.h"

namespace wakeup {

inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Figure {
    double median_us = 0, p99_us = 0;
};

// Median and 99th percentile of latencies in ns.
inline Figure figure_of(std::vector<int64_t> ns) {
    Figure f;
    if (ns.empty()) return f;
    std::sort(ns.begin(), ns.end());
    f.median_us = double(ns[ns.size() / 2]) / 1000;
    f.p99_us = double(ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]) / 1000;
    return f;
}

// This process's context switches (voluntary and not) and read/write
// system calls so far, from its own counters.
struct ProcessCounters {
    uint64_t switches = 0, syscalls = 0;
    static ProcessCounters now() {
        ProcessCounters c;
        rusage u{};
        if (getrusage(RUSAGE_SELF, &u) == 0) c.switches = uint64_t(u.ru_nvcsw) + uint64_t(u.ru_nivcsw);
        if (FILE* f = std::fopen("/proc/self/io", "r")) {
            char key[32];
            unsigned long long v = 0;
            while (std::fscanf(f, "%31s %llu", key, &v) == 2)
                if (!std::strcmp(key, "syscr:") || !std::strcmp(key, "syscw:")) c.syscalls += v;
            std::fclose(f);
        }
        return c;
    }
};

// Latencies and process counters pooled over the rounds of one path.
struct Pool {
    std::vector<int64_t> ns;
    uint64_t switches = 0, syscalls = 0, events = 0;
    Figure figure() const { return figure_of(ns); }
    double switches_per_event() const { return events ? double(switches) / double(events) : 0; }
    double syscalls_per_event() const { return events ? double(syscalls) / double(events) : 0; }
};

// Counts a round's process counters into a pool.
class Counting {
public:
    explicit Counting(Pool* pool) : pool_(pool), start_(ProcessCounters::now()) {}
    void done(uint64_t events) {
        if (!pool_) return;
        const ProcessCounters end = ProcessCounters::now();
        pool_->switches += end.switches - start_.switches;
        pool_->syscalls += end.syscalls - start_.syscalls;
        pool_->events += events;
    }

private:
    Pool* pool_;
    ProcessCounters start_;
};

// The figure, kept and shown as the run's counters in us; the latencies
// also go into the pool.
inline void report(benchmark::State& state, const std::vector<int64_t>& ns, Figure* figure, Pool* pool = nullptr) {
    *figure = figure_of(ns);
    state.counters["median_us"] = figure->median_us;
    state.counters["p99_us"] = figure->p99_us;
    if (pool) pool->ns.insert(pool->ns.end(), ns.begin(), ns.end());
}

// The scheduling of the reference's two sides: none, the host's normal
// class (the bare reference); or the reader in the class the measured
// client's thread had and the writer in the machine's DPC band, as on the
// measured path (the scheduler's floor for that path: a real-time thread
// woken by a higher one is placed on another processor, not the writer's).
struct Sides {
    const machine::priority::Setting* reader = nullptr;
    const machine::priority::Setting* writer = nullptr;
};

// The bare cross-process wake-up at the period state.range(0) in ns, one
// latency an iteration.
inline void eventfd_wakeup(benchmark::State& state, int count, Figure* figure, Pool* pool = nullptr, Sides sides = {}) {
    const int fd = eventfd(0, EFD_CLOEXEC);
    auto* stamp = static_cast<std::atomic<int64_t>*>(
        mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (fd < 0 || stamp == MAP_FAILED) {
        state.SkipWithError("eventfd or shared memory");
        return;
    }
    const auto period = std::chrono::nanoseconds(state.range(0));
    const pid_t child = fork();
    if (child == 0) {
        if (sides.writer) {
            // Set directly: the child of a threaded process starts no watchdog; it sleeps every period.
            sched_param p{};
            p.sched_priority = sides.writer->rt_priority;
            if (sched_setscheduler(0, sides.writer->policy, &p) != 0) _exit(0);
        }
        for (;;) {
            std::this_thread::sleep_for(period);
            stamp->store(now_ns(), std::memory_order_release);
            const uint64_t one = 1;
            if (::write(fd, &one, sizeof one) != sizeof one) _exit(0);
            if (::getppid() == 1) _exit(0);
        }
    }
    namespace prio = machine::priority;
    const int me = prio::current_tid();
    const prio::Setting was = prio::read(me);
    if (sides.reader && !prio::apply(me, *sides.reader)) state.SkipWithError("the reader's scheduling");
    std::vector<int64_t> latencies;
    latencies.reserve(count);
    Counting counting(pool);
    for (auto _ : state) {
        uint64_t v = 0;
        if (::read(fd, &v, sizeof v) != sizeof v) {
            state.SkipWithError("read");
            break;
        }
        const int64_t t = now_ns() - stamp->load(std::memory_order_acquire);
        latencies.push_back(t);
        state.SetIterationTime(double(t) / 1e9);
    }
    counting.done(latencies.size());
    if (sides.reader) prio::apply(me, was);
    ::kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ::close(fd);
    munmap(stamp, sizeof(std::atomic<int64_t>));
    report(state, latencies, figure, pool);
}

// The scheduler's floor beside the bare reference and the measured path.
inline void print_floor(const Figure& floor, const Figure& bare, const Figure& path) {
    if (floor.median_us <= 0 || bare.median_us <= 0 || path.median_us <= 0) return;
    std::printf("the scheduler's floor, the same eventfd wake-up with the reader real-time as the client's thread and "
                "the writer in the DPC band: median %.1f us, p99 %.1f us (%.2fx the bare wake-up); the path is "
                "%.2fx / %.2fx that floor\n",
                floor.median_us, floor.p99_us, floor.median_us / bare.median_us, path.median_us / floor.median_us,
                path.p99_us / floor.p99_us);
}

// Runs a measured path and the bare eventfd reference (and, given, the
// reference with the measured path's scheduling) in alternating rounds of
// the given iterations, the references at the period (ns) the measured
// round before them saw.
inline void alternate(benchmark::BenchmarkReporter* reporter, int rounds, const std::string& measured,
                      void (*path)(benchmark::State&), void (*reference)(benchmark::State&), int iterations,
                      const std::atomic<int64_t>& period_ns, void (*scheduled)(benchmark::State&) = nullptr) {
    // One run of a benchmark registered for it; a reference gets the period.
    auto run = [&](const std::string& name, void (*fn)(benchmark::State&), bool at_period) {
        auto* b = benchmark::RegisterBenchmark(name.c_str(), fn);
        if (at_period) b->Arg(period_ns.load());
        b->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMicrosecond);
        benchmark::RunSpecifiedBenchmarks(reporter, "^" + name + "/");
    };
    for (int round = 0; round < rounds; ++round) {
        const std::string suffix = "/round:" + std::to_string(round);
        run(measured + suffix, path, false);
        run("EventfdWakeup/cross_process" + suffix, reference, true);
        if (scheduled) run("EventfdWakeup/realtime_reader" + suffix, scheduled, true);
    }
}

}  // namespace wakeup
