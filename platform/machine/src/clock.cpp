#include "machine/clock.h"
#include "machine/host_priority.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <stdexcept>

namespace machine {
namespace {

int32_t host_utc_offset_minutes() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return static_cast<int32_t>(tm.tm_gmtoff / 60);
}

int64_t host_monotonic_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t saturating_add(int64_t a, int64_t b) {
    if (b > 0 && a > kNoDeadline - b) return kNoDeadline;
    if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
    return a + b;
}

}  // namespace

Clock::Clock() { utc_offset_.store(host_utc_offset_minutes(), std::memory_order_relaxed); }

Clock::~Clock() {
    stop_auto_thread();
    stop_alarm_thread();
}

Clock& clock() {
    static Clock* c = new Clock;  // outlives static destructors of other units
    return *c;
}

void Clock::reset(const ClockConfig& config) {
    stop_auto_thread();
    stop_alarm_thread();
    now_ns_.store(0, std::memory_order_release);
    system_offset_.store(config.start_file_time, std::memory_order_release);
    utc_offset_.store(config.utc_offset_minutes ? *config.utc_offset_minutes : host_utc_offset_minutes(),
                      std::memory_order_relaxed);
    virtual_.store(config.mode != ClockMode::real, std::memory_order_release);
    auto_.store(config.mode == ClockMode::auto_advance, std::memory_order_release);
    {
        std::lock_guard g(alarm_m_);
        if (!sources_.empty() && !is_virtual()) start_alarm_thread_locked();
    }
    if (config.mode == ClockMode::auto_advance) start_auto_thread();
}

int64_t Clock::uptime_ns() const {
    if (is_virtual()) return now_ns_.load(std::memory_order_acquire);
    return host_monotonic_ns();
}

int64_t Clock::system_time() const {
    if (is_virtual())
        return system_offset_.load(std::memory_order_acquire) + now_ns_.load(std::memory_order_acquire) / 100;
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 + kUnixEpochAsFileTime;
}

int64_t Clock::deadline_after(std::chrono::nanoseconds d) const {
    const int64_t now = uptime_ns();
    if (d.count() <= 0) return now;
    return saturating_add(now, d.count());
}

int64_t Clock::deadline_at_system_time(int64_t file_time) const {
    const int64_t now = uptime_ns();
    const int64_t delta = file_time - system_time();
    if (delta <= 0) return now;
    if (delta > (kNoDeadline - now) / 100) return kNoDeadline;
    return now + delta * 100;
}

void Clock::sleep_until(int64_t deadline_ns) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    wait_until(lk, cv, deadline_ns, [] { return false; });
}

// ---- Timed waiters (virtual mode) ----

void Clock::register_waiter(Waiter* w) {
    std::lock_guard g(waiters_m_);
    w->next = waiters_;
    w->prev = nullptr;
    if (waiters_) waiters_->prev = w;
    waiters_ = w;
}

bool Clock::unregister_waiter(Waiter* w, std::unique_lock<std::mutex>& lk) {
    std::unique_lock g(waiters_m_);
    if (w->prev)
        w->prev->next = w->next;
    else
        waiters_ = w->next;
    if (w->next) w->next->prev = w->prev;
    if (w->pins == 0) return true;
    // An advance() is about to lock our mutex to notify us: let it finish.
    lk.unlock();
    unpinned_cv_.wait(g, [&] { return w->pins == 0; });
    g.unlock();
    lk.lock();
    return false;
}

void Clock::wake_due_waiters(int64_t now) {
    std::vector<Waiter*> due;
    {
        std::lock_guard g(waiters_m_);
        for (Waiter* w = waiters_; w; w = w->next)
            if (w->deadline <= now) {
                ++w->pins;
                due.push_back(w);
                if (w->attached && !w->woken) {
                    w->woken = true;
                    resuming_.fetch_add(1, std::memory_order_acq_rel);
                }
            }
    }
    if (due.empty()) return;
    for (Waiter* w : due) {
        // Taking the waiter's mutex orders this wake-up after its check of
        // the clock, so it cannot be lost.
        std::lock_guard g(*w->mutex);
        w->cv->notify_all();
    }
    {
        std::lock_guard g(waiters_m_);
        for (Waiter* w : due) --w->pins;
    }
    unpinned_cv_.notify_all();
}

// ---- Virtual time ----

void Clock::advance(std::chrono::nanoseconds d) {
    if (!is_virtual()) throw std::logic_error("machine clock: advance() needs virtual time");
    if (d.count() < 0) throw std::invalid_argument("machine clock: advance() by a negative duration");
    step_to(saturating_add(now_ns_.load(std::memory_order_acquire), d.count()), true);
}

void Clock::spin(std::chrono::nanoseconds q) {
    if (q.count() <= 0) return;
    if (is_virtual()) {
        step_to(saturating_add(now_ns_.load(std::memory_order_acquire), q.count()), false);
        return;
    }
    const int64_t end = saturating_add(host_monotonic_ns(), q.count());
    while (host_monotonic_ns() < end) std::this_thread::yield();
}

void Clock::set_system_time(int64_t file_time) {
    if (!is_virtual()) throw std::logic_error("machine clock: set_system_time() needs virtual time");
    system_offset_.store(file_time - now_ns_.load(std::memory_order_acquire) / 100, std::memory_order_release);
}

void Clock::step_to(int64_t target, bool settle) {
    for (;;) {
        const int64_t now = now_ns_.load(std::memory_order_acquire);
        const int64_t due = earliest_alarm();
        const int64_t t = std::max(now, std::min(target, due));
        int64_t cur = now;
        while (cur < t && !now_ns_.compare_exchange_weak(cur, t, std::memory_order_acq_rel)) {
        }
        const int64_t reached = now_ns_.load(std::memory_order_acquire);
        wake_due_waiters(reached);
        if (due <= reached) {
            fire_due(reached);
            if (settle) {
                std::vector<AlarmSource*> copy;
                {
                    std::lock_guard g(alarm_m_);
                    copy = sources_;
                    ++settling_;
                }
                for (AlarmSource* s : copy) s->settle();
                {
                    std::lock_guard g(alarm_m_);
                    --settling_;
                }
                alarm_cv_.notify_all();
            }
            continue;
        }
        if (reached >= target) return;
    }
}

// ---- Alarms ----

int64_t Clock::earliest_alarm() {
    std::lock_guard f(fire_m_);
    std::vector<AlarmSource*> copy;
    {
        std::lock_guard g(alarm_m_);
        if (sources_.empty()) return kNoDeadline;
        copy = sources_;
    }
    int64_t due = kNoDeadline;
    for (AlarmSource* s : copy) due = std::min(due, s->next_due_ns());
    return due;
}

void Clock::fire_due(int64_t now) {
    std::lock_guard f(fire_m_);
    std::vector<AlarmSource*> copy;
    {
        std::lock_guard g(alarm_m_);
        copy = sources_;
    }
    for (AlarmSource* s : copy)
        if (s->next_due_ns() <= now) s->fire(now);
}

void Clock::add_alarm_source(AlarmSource* source) {
    {
        std::lock_guard g(alarm_m_);
        sources_.push_back(source);
        sources_changes_.fetch_add(1, std::memory_order_release);
        if (!is_virtual()) start_alarm_thread_locked();
    }
    kick_alarm_thread();
}

void Clock::remove_alarm_source(AlarmSource* source) {
    bool last = false;
    {
        std::unique_lock g(alarm_m_);
        std::erase(sources_, source);
        sources_changes_.fetch_add(1, std::memory_order_release);
        last = sources_.empty();
        alarm_cv_.wait(g, [&] { return settling_ == 0; });
    }
    { std::lock_guard f(fire_m_); }  // a fire() of the old list has finished
    if (last) stop_alarm_thread();
}

void Clock::alarms_changed() {
    if (is_virtual()) return;
    kick_alarm_thread();
}

namespace {

// The alarm thread sleeps on a futex word until an absolute monotonic
// deadline: no mutex to take back after the wake-up, and a wake call only
// when the thread really sleeps.
void futex_wait_until(std::atomic<uint32_t>* word, uint32_t seen, int64_t deadline_ns) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline_ns != kNoDeadline) {
        ts.tv_sec = static_cast<time_t>(deadline_ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(deadline_ns % 1'000'000'000);
        timeout = &ts;
    }
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, seen, timeout, nullptr,
              FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_all(std::atomic<uint32_t>* word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

}  // namespace

void Clock::kick_alarm_thread() {
    alarm_word_.fetch_add(1, std::memory_order_seq_cst);
    if (alarm_sleeping_.load(std::memory_order_seq_cst)) futex_wake_all(&alarm_word_);
}

void Clock::start_alarm_thread_locked() {
    if (alarm_thread_.joinable()) return;
    alarm_thread_stop_.store(false, std::memory_order_release);
    alarm_thread_ = std::thread([this] { alarm_thread_main(); });
}

void Clock::stop_alarm_thread() {
    std::thread t;
    {
        std::lock_guard g(alarm_m_);
        if (!alarm_thread_.joinable()) return;
        alarm_thread_stop_.store(true, std::memory_order_release);
        t = std::move(alarm_thread_);
    }
    kick_alarm_thread();
    if (t.get_id() != std::this_thread::get_id()) t.join();
    else t.detach();
}

int64_t Clock::alarm_pass(std::vector<AlarmSource*>& sources, uint64_t& changes) {
    std::lock_guard f(fire_m_);
    // Under fire_m_: a source removed before is not in the copy, one
    // removed now waits for this pass.
    const uint64_t c = sources_changes_.load(std::memory_order_acquire);
    if (c != changes) {
        std::lock_guard g(alarm_m_);
        sources = sources_;
        changes = sources_changes_.load(std::memory_order_acquire);
    }
    int64_t due = kNoDeadline;
    for (AlarmSource* s : sources) {
        int64_t next = s->next_due_ns();
        if (next != kNoDeadline && next <= host_monotonic_ns()) {
            s->fire(host_monotonic_ns());
            next = s->next_due_ns();
        }
        due = std::min(due, next);
    }
    return due;
}

void Clock::alarm_thread_main() {
    priority::enter_band(priority::Band::device_clock);
    std::vector<AlarmSource*> sources;
    uint64_t changes = ~uint64_t{0};
    for (;;) {
        const uint32_t seen = alarm_word_.load(std::memory_order_seq_cst);
        if (alarm_thread_stop_.load(std::memory_order_acquire)) return;
        const int64_t due = alarm_pass(sources, changes);
        // Fired work may have moved an earlier source's alarm (a DPC setting
        // a timer): that changed the word, and the next pass looks again.
        if (due <= host_monotonic_ns() || alarm_word_.load(std::memory_order_seq_cst) != seen) continue;
        alarm_sleeping_.store(true, std::memory_order_seq_cst);
        if (alarm_word_.load(std::memory_order_seq_cst) == seen) futex_wait_until(&alarm_word_, seen, due);
        alarm_sleeping_.store(false, std::memory_order_relaxed);
    }
}

// ---- Auto mode ----

namespace {
thread_local int t_attached = 0;  // nesting of Participant on this thread
thread_local int t_waits = 0;     // nesting of waits of an attached thread
}  // namespace

bool Clock::attached_here() const { return t_attached > 0; }

void Clock::resumed(Waiter& w) {
    std::lock_guard g(waiters_m_);
    if (!w.woken) return;
    w.woken = false;
    resuming_.fetch_sub(1, std::memory_order_acq_rel);
    wait_changes_.fetch_add(1, std::memory_order_acq_rel);
}

void Clock::attach_thread() {
    if (t_attached++ == 0) {
        attached_.fetch_add(1, std::memory_order_acq_rel);
        wait_changes_.fetch_add(1, std::memory_order_acq_rel);
    }
}

void Clock::detach_thread() {
    if (--t_attached == 0) {
        attached_.fetch_sub(1, std::memory_order_acq_rel);
        wait_changes_.fetch_add(1, std::memory_order_acq_rel);
        auto_cv_.notify_all();
    }
}

void Clock::enter_wait() {
    if (!t_attached || t_waits++ != 0) return;
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    wait_changes_.fetch_add(1, std::memory_order_acq_rel);
    if (auto_.load(std::memory_order_acquire)) auto_cv_.notify_all();
}

void Clock::leave_wait() {
    if (!t_attached || --t_waits != 0) return;
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
    wait_changes_.fetch_add(1, std::memory_order_acq_rel);
}

int64_t Clock::earliest_waiter() {
    std::lock_guard g(waiters_m_);
    int64_t due = kNoDeadline;
    for (Waiter* w = waiters_; w; w = w->next) due = std::min(due, w->deadline);
    return due;
}

bool Clock::any_waiter_ready() {
    std::vector<Waiter*> listed;
    {
        std::lock_guard g(waiters_m_);
        for (Waiter* w = waiters_; w; w = w->next)
            if (w->attached && w->ready) {
                ++w->pins;
                listed.push_back(w);
            }
    }
    bool ready = false;
    for (Waiter* w : listed) {
        if (ready) break;
        std::lock_guard g(*w->mutex);
        ready = w->ready(w->pred);
    }
    {
        std::lock_guard g(waiters_m_);
        for (Waiter* w : listed) --w->pins;
    }
    unpinned_cv_.notify_all();
    return ready;
}

void Clock::start_auto_thread() {
    std::lock_guard g(auto_m_);
    if (auto_thread_.joinable()) return;
    auto_stop_ = false;
    auto_thread_ = std::thread([this] { auto_thread_main(); });
}

void Clock::stop_auto_thread() {
    std::thread t;
    {
        std::lock_guard g(auto_m_);
        if (!auto_thread_.joinable()) return;
        auto_stop_ = true;
        t = std::move(auto_thread_);
    }
    auto_cv_.notify_all();
    t.join();
}

void Clock::auto_thread_main() {
    using namespace std::chrono;
    auto all_wait = [this] {
        const int attached = attached_.load(std::memory_order_acquire);
        return attached > 0 && waiting_.load(std::memory_order_acquire) == attached &&
               resuming_.load(std::memory_order_acquire) == 0;
    };
    for (;;) {
        {
            std::unique_lock g(auto_m_);
            // Polled as well: a wait entered between the check and the
            // sleep is seen at the next poll.
            auto_cv_.wait_for(g, milliseconds(1), [&] { return auto_stop_ || all_wait(); });
            if (auto_stop_) return;
        }
        if (!all_wait()) continue;
        const uint64_t changes = wait_changes_.load(std::memory_order_acquire);
        std::this_thread::sleep_for(nanoseconds(kAutoQuietNs));
        if (!all_wait() || wait_changes_.load(std::memory_order_acquire) != changes) continue;
        // A thread woken by another may still count as waiting: its
        // predicate already holds, so it is about to run.
        if (any_waiter_ready()) continue;
        const int64_t target = std::min(earliest_waiter(), earliest_alarm());
        if (target == kNoDeadline) continue;  // nothing can ever happen: no time to move to
        const int64_t now = now_ns_.load(std::memory_order_acquire);
        std::lock_guard a(advance_m_);
        step_to(std::max(now, target), true);
    }
}

}  // namespace machine
