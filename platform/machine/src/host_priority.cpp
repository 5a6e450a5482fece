/*
 * Maps numeric levels and bands to Linux scheduling settings and applies them to threads by tid. A
 * thread given a real-time setting also enters a watch list, and a detached watchdog thread
 * samples the listed threads through /proc. One that keeps using the processor without a voluntary
 * switch is moved to the normal class and dropped from the list. Applying a non-real-time setting
 * takes a thread off the list too. When the host refuses a setting, the caller gets false and
 * stderr gets one line for the whole process.
 */
#include "machine/host_priority.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace machine::priority {
namespace {

constexpr int kRtThreadBase = 10;  // level 11 is real-time priority 1
constexpr int kRtDpc = 40;
constexpr int kRtInterrupt = 45;
constexpr int kRtDeviceClock = 50;
// Above the three bands, so a spinning band thread cannot keep the watchdog off the processor.
constexpr int kRtWatchdog = 60;
constexpr auto kWatchPeriod = std::chrono::milliseconds(50);

std::atomic<bool> g_refusal_reported{false};
std::atomic<uint64_t> g_demotions{0};

// exchange lets exactly one caller see false, so refusals on several threads at once still print a
// single line.
void report_refusal(int err) {
    if (g_refusal_reported.exchange(true)) return;
    std::fprintf(stderr,
                 "zx: the host refused a thread priority (%s); threads keep the host's normal scheduling\n",
                 std::strerror(err));
}

// On false, errno is that of the call that failed; apply reads it. The nice value is set only for
// SCHED_OTHER, as the real-time classes ignore it.
bool set_host(int tid, const Setting& s) {
    sched_param p{};
    p.sched_priority = s.rt_priority;
    if (::sched_setscheduler(tid, s.policy, &p) != 0) return false;
    if (s.policy == SCHED_OTHER && ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), s.nice) != 0) return false;
    return true;
}

// Reads a small /proc file whole into buf (NUL-ended); false when it is
// gone. Plain system calls: the watchdog runs above every device thread,
// and a stream's buffers and locale would keep it on the processor longer.
bool read_small(const char* path, char (&buf)[8192]) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t n = 0;
    // Reads until end of file or 8191 bytes, since the last byte of buf is kept for the NUL; a
    // longer file is cut there.
    for (ssize_t r; n + 1 < sizeof buf && (r = ::read(fd, buf + n, sizeof buf - 1 - n)) > 0;) n += size_t(r);
    ::close(fd);
    buf[n] = 0;
    return n > 0;
}

// The processor time (ns) and voluntary switches of a host thread; false
// once it has ended.
bool thread_counters(int tid, uint64_t& cpu_ns, uint64_t& voluntary) {
    char path[64], buf[8192];
    std::snprintf(path, sizeof path, "/proc/%d/schedstat", tid);
    if (!read_small(path, buf)) return false;
    char* end = nullptr;
    // The first field of schedstat is the time spent on the processor, in nanoseconds.
    cpu_ns = std::strtoull(buf, &end, 10);
    if (end == buf) return false;
    std::snprintf(path, sizeof path, "/proc/%d/status", tid);
    if (!read_small(path, buf)) return false;
    // The leading newline keeps the search from matching inside the "nonvoluntary_ctxt_switches:"
    // line.
    const char* line = std::strstr(buf, "\nvoluntary_ctxt_switches:");
    if (!line) return false;
    voluntary = std::strtoull(line + std::strlen("\nvoluntary_ctxt_switches:"), nullptr, 10);
    return true;
}

// Moves real-time threads that stopped blocking back to the normal class.
class Watchdog {
public:
    void watch(int tid) {
        std::lock_guard g(lock_);
        Entry& e = watched_[tid];
        // A thread that is applied again starts with a fresh baseline, so time it used under its
        // earlier setting is not held against it.
        e = Entry{};
        thread_counters(tid, e.cpu_ns, e.voluntary);
        // The watchdog thread starts with the first real-time setting; a process that never gets
        // one never has the thread.
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        watching_.notify_one();
    }
    void unwatch(int tid) {
        std::lock_guard g(lock_);
        watched_.erase(tid);
    }

private:
    struct Entry {
        uint64_t cpu_ns = 0;  // at the last voluntary switch seen
        uint64_t voluntary = 0;
    };

    void run() {
        sched_param p{};
        p.sched_priority = kRtWatchdog;
        ::sched_setscheduler(0, SCHED_FIFO, &p);  // best effort: demotion also works from below
        for (;;) {
            std::unique_lock g(lock_);
            // Asleep while no thread is watched.
            watching_.wait(g, [&] { return !watched_.empty(); });
            // The lock is dropped for the sleep so that watch and unwatch do not wait out the
            // period. The map may change meanwhile, so the scan starts from begin() once the lock
            // is held again.
            g.unlock();
            std::this_thread::sleep_for(kWatchPeriod);
            g.lock();
            for (auto it = watched_.begin(); it != watched_.end();) {
                uint64_t cpu = 0, voluntary = 0;
                if (!thread_counters(it->first, cpu, voluntary)) {
                    it = watched_.erase(it);
                    continue;
                }
                Entry& e = it->second;
                // A changed count means the thread blocked since the last sample, so its measure
                // starts over. Otherwise the processor time since the baseline counts, not elapsed
                // time: a baseline of 200 ms and a reading of 260 ms make 60 ms, however long the
                // thread sat preempted.
                if (voluntary != e.voluntary) {
                    e = Entry{cpu, voluntary};
                } else if (cpu - e.cpu_ns >= static_cast<uint64_t>(
                                                 std::chrono::nanoseconds(kSpinBound).count())) {
                    // Calls set_host and not apply: apply would go on to unwatch, which takes
                    // lock_, already held here, and the thread would deadlock.
                    set_host(it->first, for_level(kLevelNormal));
                    g_demotions.fetch_add(1);
                    std::fprintf(stderr, "zx: thread %d ran %lld ms in a real-time class without blocking: moved to "
                                         "the normal class\n",
                                 it->first, static_cast<long long>((cpu - e.cpu_ns) / 1000000));
                    it = watched_.erase(it);
                    continue;
                }
                ++it;
            }
        }
    }

    std::mutex lock_;
    std::condition_variable watching_;
    bool started_ = false;
    std::unordered_map<int, Entry> watched_;
};

Watchdog& watchdog() {
    // Never deleted, because the detached thread uses the object until the process ends.
    static Watchdog* w = new Watchdog;
    return *w;
}

}  // namespace

bool Setting::realtime() const { return policy == SCHED_FIFO || policy == SCHED_RR; }

// Levels outside the range are clamped first. Up to kRtThreadBase a level becomes a nice value,
// two steps per level, so levels above normal get a negative one. Higher levels become SCHED_RR
// with priority level - 10.
Setting for_level(int level) {
    if (level < kLevelIdle) level = kLevelIdle;
    if (level > kLevelMax) level = kLevelMax;
    if (level == kLevelIdle) return {SCHED_OTHER, 0, 19};
    if (level <= kRtThreadBase) return {SCHED_OTHER, 0, (kLevelNormal - level) * 2};
    return {SCHED_RR, level - kRtThreadBase, 0};
}

Setting for_band(Band band) {
    switch (band) {
    case Band::dpc: return {SCHED_FIFO, kRtDpc, 0};
    case Band::interrupt: return {SCHED_FIFO, kRtInterrupt, 0};
    case Band::device_clock: return {SCHED_FIFO, kRtDeviceClock, 0};
    }
    // A value without a case above gets a default Setting.
    return {};
}

int current_tid() { return static_cast<int>(::gettid()); }

// The host is asked first and the watch list changed after, so a refused setting leaves the list
// as it was. A tid of 0 is turned away because the kernel would take it as the calling thread.
bool apply(int tid, const Setting& s) {
    if (tid <= 0) return false;
    if (!set_host(tid, s)) {
        const int err = errno;
        if (err == ESRCH) return false;  // the thread has ended
        report_refusal(err);
        return false;
    }
    if (s.realtime())
        watchdog().watch(tid);
    else
        watchdog().unwatch(tid);
    return true;
}

bool enter_band(Band band) { return apply(current_tid(), for_band(band)); }

// For a tid that names no thread the policy comes back as -1, for which realtime() is false.
Setting read(int tid) {
    Setting s;
    s.policy = ::sched_getscheduler(tid);
    sched_param p{};
    if (::sched_getparam(tid, &p) == 0) s.rt_priority = p.sched_priority;
    if (s.policy == SCHED_OTHER) {
        errno = 0;
        s.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    }
    return s;
}

bool realtime_allowed() {
    // Probed on a thread of its own, which ends with whatever it got.
    static const bool allowed = [] {
        bool ok = false;
        std::thread([&] {
            sched_param p{};
            p.sched_priority = kRtWatchdog;
            // A tid of 0 means the calling thread, so the change stays on the probe thread. It
            // asks for the highest real-time priority used here and then for a negative nice
            // value; both must be granted.
            ok = ::sched_setscheduler(0, SCHED_FIFO, &p) == 0 && ::setpriority(PRIO_PROCESS, 0, -1) == 0;
        }).join();
        return ok;
    }();
    return allowed;
}

uint64_t demotions() { return g_demotions.load(); }

}  // namespace machine::priority
