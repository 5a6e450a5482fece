/*
 * Runs the multimedia timers on the machine clock. Timers sit in one locked map behind a single
 * alarm source: the clock reads the earliest due time from it and calls it to run what has come
 * due. Callbacks run with the lock released, so they may set or kill timers themselves. The period
 * requests are only counted and don't change how timers fire.
 */
#include "win32/mmtimer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "machine/clock.h"

namespace {

struct Timer {
    int64_t due_ns;
    int64_t period_ns;  // 0: one shot
    LPTIMECALLBACK proc;
    DWORD_PTR user;
};

// All timers of the process: one alarm source on the machine clock while
// any timer exists.
class TimerQueue : public machine::AlarmSource {
public:
    UINT add(const Timer& t) {
        bool first;
        UINT id;
        {
            std::lock_guard lk(m_);
            // Skips 0, which timeSetEvent returns for failure and running_id_ uses for none, and
            // after a wraparound any id still in use.
            do {
                id = next_id_++;
            } while (id == 0 || timers_.count(id));
            timers_[id] = t;
            first = !registered_;
            registered_ = true;
        }
        // The clock is called with m_ released, because next_due_ns and fire take it themselves.
        if (first) machine::clock().add_alarm_source(this);
        machine::clock().alarms_changed();
        return id;
    }

    // Removes the timer and, if its callback is running on another thread, waits for it to return,
    // so a periodic timer's caller can then free what the callback uses. A callback that kills its
    // own timer doesn't wait, as it would wait for itself.
    bool kill(UINT id) {
        bool last = false;
        {
            std::unique_lock lk(m_);
            if (!timers_.erase(id)) return false;
            // Wait for a callback of this timer that runs on another thread.
            if (running_id_ == id && running_thread_ != std::this_thread::get_id())
                done_cv_.wait(lk, [&] { return running_id_ != id; });
            // While a callback runs the source stays registered. registered_ then stays true as
            // well, so the next add doesn't register it twice.
            last = timers_.empty() && registered_ && running_id_ == 0;
            if (last) registered_ = false;
        }
        if (last) machine::clock().remove_alarm_source(this);
        return true;
    }

    int64_t next_due_ns() override {
        std::lock_guard lk(m_);
        int64_t due = machine::kNoDeadline;
        for (const auto& [id, t] : timers_) due = std::min(due, t.due_ns);
        return due;
    }

    // Runs due timers one by one, earliest first. The search starts afresh each round because a
    // callback may have changed the map.
    void fire(int64_t now_ns) override {
        for (;;) {
            std::unique_lock lk(m_);
            auto it = timers_.end();
            for (auto i = timers_.begin(); i != timers_.end(); ++i)
                if (i->second.due_ns <= now_ns && (it == timers_.end() || i->second.due_ns < it->second.due_ns)) it = i;
            if (it == timers_.end()) return;
            const UINT id = it->first;
            // A copy, since the entry may be erased before or during the callback.
            const Timer t = it->second;
            if (t.period_ns == 0) {
                timers_.erase(it);
            } else {
                int64_t next = t.due_ns + t.period_ns;
                // Periods already missed are skipped, not made up. Due at 10 with period 10 and
                // now 35: next is 20, then 20 + ((35 - 20) / 10 + 1) * 10 = 40.
                if (next <= now_ns) next += ((now_ns - next) / t.period_ns + 1) * t.period_ns;
                it->second.due_ns = next;
            }
            running_id_ = id;
            running_thread_ = std::this_thread::get_id();
            lk.unlock();
            t.proc(id, 0, t.user, 0, 0);
            lk.lock();
            running_id_ = 0;
            done_cv_.notify_all();
        }
    }

private:
    std::mutex m_;
    std::condition_variable done_cv_;
    std::map<UINT, Timer> timers_;
    UINT next_id_ = 1;
    UINT running_id_ = 0;
    std::thread::id running_thread_;
    bool registered_ = false;
};

TimerQueue& queue() {
    static TimerQueue* q = new TimerQueue;  // lives as long as the process
    return *q;
}

}  // namespace

DWORD timeGetTime() { return static_cast<DWORD>(machine::clock().uptime_ms()); }

UINT timeSetEvent(UINT uDelay, UINT /*uResolution*/, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser, UINT fuEvent) {
    if (uDelay < TIME_MIN_DELAY || uDelay > TIME_MAX_DELAY || !lpTimeProc) return 0;
    if ((fuEvent & ~TIME_PERIODIC) != 0) return 0;
    // Milliseconds to nanoseconds, widened first: 5000 ms is 5,000,000,000, which doesn't fit in
    // 32 bits.
    const int64_t period = int64_t{uDelay} * 1'000'000;
    return queue().add(Timer{machine::clock().uptime_ns() + period, (fuEvent & TIME_PERIODIC) ? period : 0, lpTimeProc, dwUser});
}

MMRESULT timeKillEvent(UINT uTimerID) { return queue().kill(uTimerID) ? TIMERR_NOERROR : MMSYSERR_INVALPARAM; }

namespace {
std::mutex g_period_lock;
std::map<UINT, unsigned> g_periods;  // g_period_lock
}  // namespace

MMRESULT timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc) {
    if (!ptc || cbtc != sizeof(TIMECAPS)) return TIMERR_STRUCT;
    ptc->wPeriodMin = TIME_MIN_PERIOD;
    ptc->wPeriodMax = TIME_MAX_PERIOD;
    return TIMERR_NOERROR;
}

MMRESULT timeBeginPeriod(UINT uPeriod) {
    if (uPeriod < TIME_MIN_PERIOD || uPeriod > TIME_MAX_PERIOD) return TIMERR_NOCANDO;
    std::lock_guard g(g_period_lock);
    ++g_periods[uPeriod];
    return TIMERR_NOERROR;
}

MMRESULT timeEndPeriod(UINT uPeriod) {
    std::lock_guard g(g_period_lock);
    auto it = g_periods.find(uPeriod);
    if (it == g_periods.end()) return TIMERR_NOCANDO;
    // Each end undoes one begin of the same value. After 1, 1 and 5 have been begun the total is
    // 3; ending 1 leaves 2, and ending a value not open fails.
    if (--it->second == 0) g_periods.erase(it);
    return TIMERR_NOERROR;
}

unsigned win32::timer_period_requests() {
    std::lock_guard g(g_period_lock);
    unsigned n = 0;
    for (const auto& [period, count] : g_periods) n += count;
    return n;
}
