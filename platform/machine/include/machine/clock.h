// The machine clock: the one source of time for everything in the process.
//
// Every clock the simulated PC shows (the kernel's performance counter,
// system time, interrupt time and tick count; GetTickCount, timeGetTime,
// QueryPerformanceCounter, GetSystemTimeAsFileTime and local time in user
// mode) and every time-out (kernel waits, user-mode waits, Sleep, timers)
// is computed from machine::clock().
//
// Modes
//   Real (default, simhost and user-mode programs): uptime follows the
//   host's monotonic clock (CLOCK_MONOTONIC, so every process of the machine
//   reads the same counter), system time follows the host's real-time clock.
//   Virtual (tests): time stands still until a test calls advance(d). The
//   test may choose the system time at uptime 0. Busy-waits call spin(q),
//   which advances virtual time by q instead of burning CPU.
//   Auto (tests): virtual time that advances by itself when every thread
//   taking part waits on the clock: then it moves to the earliest deadline
//   (a timed waiter's or an alarm's), as advance() would. The threads that
//   take part attach themselves (Clock::Participant); every wait of an
//   attached thread goes through the clock (wait_until, sleep_until; the
//   kernel's and user mode's waits do). "Every thread waits" must hold for
//   a short quiet spell (kAutoQuietNs of host time, with no attached thread
//   entering or leaving a wait) before time moves, so that a thread just
//   woken by another is running again before the clock jumps.
//
// Units: uptime in nanoseconds (Clock::uptime_ns); Windows times in 100 ns
// units (FILETIME for system time: since 1601-01-01 UTC). Derived values:
//   performance counter   = uptime / 100 at kPerformanceFrequency (10 MHz)
//   interrupt time        = uptime / 100
//   tick count            = interrupt time / kTickIncrement (156250 x 100 ns,
//                           15.625 ms, Windows' default clock interval)
//   local time            = system time + utc_offset_minutes() x 60 s
//
// Waiting with a time-out (the one place time-outs are computed):
//   std::unique_lock lk(m);
//   bool ok = machine::clock().wait_until(lk, cv, deadline, [&] { return ready; });
// waits until the predicate holds (re-checked under the caller's mutex
// whenever cv is notified) or the clock reaches the deadline (uptime ns;
// kNoDeadline waits forever). It returns the predicate's value. In virtual
// mode a deadline passes only when the clock is advanced: advance() wakes
// every waiter whose deadline it passed. Rule: never call advance() or
// spin() while holding a mutex that some thread passes to wait_until().
//
// Alarms (time-driven work: the kernel's timer queue, the card model's DMA):
// an AlarmSource reports its earliest due time; the clock calls fire(now)
// once the clock reaches it: in real mode from the clock's alarm thread, in
// virtual mode from inside advance()/spin() in due order. After each step
// advance() (not spin()) calls settle() on every source, so that the work
// the step triggered (DPCs) is finished before time moves on. A source whose
// earliest due time moved earlier calls alarms_changed(). The one alarm
// thread fires the sources in turn: what a fire() runs on it (the interrupt
// a card raises and its DPC, a timer's DPC while the DPC processor is free)
// delays the others' alarms by as long (the card model's DMA keeps its
// block grid and catches up block by block).
//
// reset() starts the clock afresh (a machine boot); call it only while no
// thread waits on the clock and no alarm source is registered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace machine {

enum class ClockMode { real, virtual_time, auto_advance };

// FILETIME of 1970-01-01T00:00:00Z.
inline constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;
// Default system time of a virtual clock at uptime 0: 2024-01-01T00:00:00Z.
inline constexpr int64_t kDefaultVirtualStartFileTime = 133485408000000000LL;
// Performance counter ticks per second.
inline constexpr int64_t kPerformanceFrequency = 10'000'000;
// Clock interval in 100 ns units.
inline constexpr uint32_t kTickIncrement = 156250;
// "Wait forever".
inline constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();
// Auto mode: host time every attached thread must have been waiting.
inline constexpr int64_t kAutoQuietNs = 2'000'000;

struct ClockConfig {
    ClockMode mode = ClockMode::real;
    // Virtual mode: system time (FILETIME) at uptime 0.
    int64_t start_file_time = kDefaultVirtualStartFileTime;
    // Local time = UTC + this many minutes; unset: the host's current offset.
    std::optional<int32_t> utc_offset_minutes;
};

class AlarmSource {
public:
    virtual ~AlarmSource() = default;
    // Earliest due time (uptime ns), or kNoDeadline for none.
    virtual int64_t next_due_ns() = 0;
    // Does the work due at or before now_ns.
    virtual void fire(int64_t now_ns) = 0;
    // Virtual mode, after each step of advance(): finish the work that the
    // step started (the kernel waits for its DPC queue to drain).
    virtual void settle() {}
};

class Clock {
public:
    Clock();
    ~Clock();
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    void reset(const ClockConfig& config);
    ClockMode mode() const {
        if (!virtual_.load(std::memory_order_acquire)) return ClockMode::real;
        return auto_.load(std::memory_order_acquire) ? ClockMode::auto_advance : ClockMode::virtual_time;
    }
    bool is_virtual() const { return virtual_.load(std::memory_order_acquire); }

    // ---- Reading the clock ----
    int64_t uptime_ns() const;
    int64_t interrupt_time() const { return uptime_ns() / 100; }
    int64_t performance_counter() const { return uptime_ns() / 100; }
    static constexpr int64_t performance_frequency() { return kPerformanceFrequency; }
    uint64_t tick_count() const { return static_cast<uint64_t>(interrupt_time()) / kTickIncrement; }
    static constexpr uint32_t tick_increment() { return kTickIncrement; }
    // Milliseconds since boot at tick granularity (GetTickCount64).
    uint64_t tick_count_ms() const { return tick_count() * kTickIncrement / 10000; }
    // Milliseconds since boot at 1 ms granularity (timeGetTime).
    uint64_t uptime_ms() const { return static_cast<uint64_t>(uptime_ns()) / 1'000'000; }
    // System time as FILETIME (100 ns since 1601 UTC).
    int64_t system_time() const;
    int32_t utc_offset_minutes() const { return utc_offset_.load(std::memory_order_relaxed); }
    int64_t local_time() const { return system_time() + int64_t{utc_offset_minutes()} * 60 * 10'000'000; }

    // ---- Deadlines ----
    // Saturating: uptime_ns() + d, or kNoDeadline.
    int64_t deadline_after(std::chrono::nanoseconds d) const;
    // The uptime at which the system time reaches file_time (absolute
    // Windows time-outs); in the past gives a deadline already reached.
    int64_t deadline_at_system_time(int64_t file_time) const;

    // ---- Waiting ----
    template <class Pred>
    bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, int64_t deadline_ns, Pred pred);
    template <class Pred>
    bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::chrono::nanoseconds d,
                  Pred pred) {
        return wait_until(lk, cv, deadline_after(d), std::move(pred));
    }
    // Sleeps until the deadline (Sleep, KeDelayExecutionThread).
    void sleep_until(int64_t deadline_ns);
    void sleep_for(std::chrono::nanoseconds d) { sleep_until(deadline_after(d)); }

    // ---- Virtual time ----
    // Moves virtual time forward by d in steps: at each alarm due within d
    // the sources fire and settle; timed waiters whose deadline passed wake.
    // Throws std::logic_error in real mode.
    void advance(std::chrono::nanoseconds d);
    // Sets the system time now (virtual mode; the uptime does not move).
    void set_system_time(int64_t file_time);
    // The busy-wait primitive: real mode spins on the host clock for q;
    // virtual mode advances by q (alarms fire, nothing settles).
    void spin(std::chrono::nanoseconds q);

    // ---- Auto mode ----
    // A thread that takes part (auto mode counts its waits); nests.
    class Participant {
    public:
        explicit Participant(Clock& c) : c_(c) { c_.attach_thread(); }
        ~Participant() { c_.detach_thread(); }
        Participant(const Participant&) = delete;
        Participant& operator=(const Participant&) = delete;

    private:
        Clock& c_;
    };
    void attach_thread();
    void detach_thread();
    // Attached threads, and those of them waiting now.
    int attached_threads() const { return attached_.load(std::memory_order_acquire); }
    int waiting_threads() const { return waiting_.load(std::memory_order_acquire); }

    // ---- Alarms ----
    void add_alarm_source(AlarmSource* source);
    // Waits for a fire() of this source in progress on another thread.
    void remove_alarm_source(AlarmSource* source);
    void alarms_changed();

private:
    struct Waiter {
        int64_t deadline;
        std::mutex* mutex;
        std::condition_variable* cv;
        bool attached = false;  // an attached thread's wait (auto mode)
        bool woken = false;     // woken by the clock, not yet running again
        // The wait's predicate, checked under *mutex (auto mode: a waiter
        // whose predicate holds is about to run).
        bool (*ready)(void*) = nullptr;
        void* pred = nullptr;
        int pins = 0;
        Waiter* next = nullptr;
        Waiter* prev = nullptr;
    };
    void register_waiter(Waiter* w);
    // Unregisters; returns false when it had to drop lk to wait for a
    // concurrent advance() that was notifying this waiter.
    bool unregister_waiter(Waiter* w, std::unique_lock<std::mutex>& lk);
    void wake_due_waiters(int64_t now);
    void step_to(int64_t target_ns, bool settle);
    int64_t earliest_alarm();
    void fire_due(int64_t now);
    void alarm_thread_main();
    // One pass of the alarm thread: fires what is due, returns the earliest
    // due time left; sources is its copy of sources_ as of changes.
    int64_t alarm_pass(std::vector<AlarmSource*>& sources, uint64_t& changes);
    void kick_alarm_thread();
    // Auto mode: the calling thread (when attached) enters or leaves a wait.
    void enter_wait();
    void leave_wait();
    void auto_thread_main();
    void start_auto_thread();
    void stop_auto_thread();
    int64_t earliest_waiter();
    // Auto mode: an attached waiter whose predicate already holds.
    bool any_waiter_ready();
    void start_alarm_thread_locked();
    void stop_alarm_thread();

    std::atomic<bool> virtual_{false};
    std::atomic<int64_t> now_ns_{0};                 // virtual uptime
    std::atomic<int64_t> system_offset_{0};          // virtual: system time at uptime 0
    std::atomic<int32_t> utc_offset_{0};

    // Timed waiters (virtual mode).
    std::mutex waiters_m_;
    std::condition_variable unpinned_cv_;
    Waiter* waiters_ = nullptr;

    // Alarm sources.
    std::mutex alarm_m_;                 // sources_, settling_, the alarm thread's start and stop
    std::condition_variable alarm_cv_;   // settling_ reached 0
    std::vector<AlarmSource*> sources_;
    std::atomic<uint64_t> sources_changes_{0};  // sources_ changed (written under alarm_m_)
    int settling_ = 0;                   // settle() calls in progress
    std::atomic<bool> alarm_thread_stop_{false};
    // The alarm thread's futex word: moves on every change of an alarm (real mode).
    std::atomic<uint32_t> alarm_word_{0};
    std::atomic<bool> alarm_sleeping_{false};
    std::thread alarm_thread_;
    std::mutex fire_m_;                  // serialises fire() calls and removal
    std::mutex advance_m_;               // serialises the stepping of advance()

    // Auto mode.
    std::atomic<bool> auto_{false};
    std::atomic<int> attached_{0};
    std::atomic<int> waiting_{0};
    std::atomic<uint64_t> wait_changes_{0};
    std::atomic<int> resuming_{0};  // attached waiters the clock woke that have not run yet
    bool attached_here() const;
    void resumed(Waiter& w);
    std::mutex auto_m_;
    std::condition_variable auto_cv_;
    bool auto_stop_ = false;
    std::thread auto_thread_;
};

// The process's machine clock.
Clock& clock();

template <class Pred>
bool Clock::wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, int64_t deadline_ns, Pred pred) {
    if (pred()) return true;
    // Counts the thread as waiting (auto mode) for its scope. A timed wait
    // enters it only once its deadline is listed: a thread counted as waiting
    // with no deadline listed would let time move past that deadline.
    struct Waiting {
        Clock& c;
        explicit Waiting(Clock& clock) : c(clock) { c.enter_wait(); }
        ~Waiting() { c.leave_wait(); }
    };
    auto ready = [](void* p) { return static_cast<bool>((*static_cast<Pred*>(p))()); };
    if (deadline_ns == kNoDeadline) {
        if (!auto_.load(std::memory_order_acquire) || !attached_here()) {
            Waiting waiting(*this);
            cv.wait(lk, pred);
            return true;
        }
        // Auto mode: listed, so that the clock sees when it is about to run.
        Waiter w{kNoDeadline, lk.mutex(), &cv};
        w.attached = true;
        w.ready = ready;
        w.pred = &pred;
        register_waiter(&w);
        Waiting waiting(*this);
        cv.wait(lk, pred);
        unregister_waiter(&w, lk);  // (may drop and retake lk; the wait is over either way)
        return true;
    }
    if (!is_virtual()) {
        using namespace std::chrono;
        const int64_t now = uptime_ns();
        if (deadline_ns <= now) return pred();
        // The host's steady clock is the uptime in real mode.
        const steady_clock::time_point tp{duration_cast<steady_clock::duration>(nanoseconds(deadline_ns))};
        Waiting waiting(*this);
        return cv.wait_until(lk, tp, pred);
    }
    for (;;) {
        Waiter w{deadline_ns, lk.mutex(), &cv};
        w.attached = attached_here();
        w.ready = ready;
        w.pred = &pred;
        register_waiter(&w);
        Waiting waiting(*this);
        while (!pred() && uptime_ns() < deadline_ns) cv.wait(lk);
        const bool unregistered = unregister_waiter(&w, lk);
        resumed(w);
        if (unregistered) return pred();
        // The lock was dropped while unregistering: look again.
        if (pred()) return true;
        if (uptime_ns() >= deadline_ns) return false;
    }
}

}  // namespace machine
