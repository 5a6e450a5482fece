#include "win32/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "machine/clock.h"
#include "machine/host_priority.h"
#include "win32/synch.h"
#include "win32/thread.h"

namespace win32 {

struct Waiter {
    ThreadState* thread;
    std::vector<Waitable*> objects;  // in handle order
    bool wait_all;
    bool done = false;
    DWORD result = WAIT_TIMEOUT;
};

struct WaitCore {
    // With wait_lock(): completes the wait when its objects satisfy it now.
    static bool try_satisfy(Waiter& w) {
        if (w.objects.empty()) return false;
        if (w.wait_all) {
            for (Waitable* o : w.objects)
                if (!o->is_signalled(*w.thread)) return false;
            bool abandoned = false;
            for (Waitable* o : w.objects) abandoned |= o->on_satisfied(*w.thread);
            w.result = abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
        } else {
            size_t i = 0;
            while (i < w.objects.size() && !w.objects[i]->is_signalled(*w.thread)) ++i;
            if (i == w.objects.size()) return false;
            const bool abandoned = w.objects[i]->on_satisfied(*w.thread);
            w.result = (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
        }
        w.done = true;
        return true;
    }
    static void enlist(Waiter& w) {
        for (Waitable* o : w.objects) o->waiters_.push_back(&w);
    }
    static void delist(Waiter& w) {
        for (Waitable* o : w.objects) o->waiters_.remove(&w);
    }
    static void signal(Waitable& obj) {
        if (obj.waiters_.empty()) return;
        // A snapshot: completing a wait delists it from this list.
        std::vector<Waiter*> snapshot(obj.waiters_.begin(), obj.waiters_.end());
        for (Waiter* w : snapshot) {
            if (w->done) continue;
            if (!obj.is_signalled(*w->thread)) {
                // A mutex owned by one waiter stays signalled for nobody
                // else; an auto-reset event that was consumed is done.
                continue;
            }
            if (try_satisfy(*w)) {
                delist(*w);
                w->thread->notify();
            }
        }
    }
};

std::mutex& wait_lock() {
    static std::mutex* m = new std::mutex;  // outlives static destructors
    return *m;
}

DWORD allocate_thread_id() {
    static std::atomic<DWORD> next{0x1000};
    return next.fetch_add(4, std::memory_order_relaxed);
}

ThreadState::ThreadState(DWORD id) : id_(id) {}
ThreadState::~ThreadState() {
    if (wake_fd >= 0) ::close(wake_fd);
}

namespace {
thread_local const ThreadState* t_self = nullptr;  // the calling thread's state, once known
}  // namespace

void ThreadState::notify() {
    cv.notify_all();
    // A pumping thread that satisfies its own wait sees it done on return.
    if (pumping && this != t_self) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    }
}

// Ends the thread's part in the wait core (thread.cpp).
void run_thread_exit(ThreadState& t, DWORD exit_code);

namespace {

struct TlsHolder {
    std::shared_ptr<ThreadState> state;
    ~TlsHolder() {
        if (state) run_thread_exit(*state, 0);
        t_self = nullptr;
    }
};
thread_local TlsHolder t_state;

// Runs the queued APCs one by one, the lock dropped around each.
DWORD run_apcs(ThreadState& t, std::unique_lock<std::mutex>& lk) {
    while (!t.apcs.empty()) {
        std::function<void()> fn = std::move(t.apcs.front());
        t.apcs.pop_front();
        lk.unlock();
        fn();
        lk.lock();
    }
    return WAIT_IO_COMPLETION;
}

int64_t deadline_for(DWORD ms) {
    if (ms == INFINITE) return machine::kNoDeadline;
    return machine::clock().deadline_after(std::chrono::milliseconds(ms));
}

std::mutex g_pump_lock;
std::shared_ptr<WaitPump> g_pump;  // g_pump_lock

// The pump a wait on these objects reads, if it should: real time, and an
// object a device request in flight will signal, or (alertable) a request
// whose completion routine runs on this thread. With wait_lock() held.
std::shared_ptr<WaitPump> pump_for(const std::vector<Waitable*>& objects, const ThreadState& ts, bool alertable) {
    if (machine::clock().mode() != machine::ClockMode::real) return nullptr;
    if (!(alertable && ts.device_io > 0) &&
        std::none_of(objects.begin(), objects.end(), [](Waitable* o) { return o->awaits_device_io(); }))
        return nullptr;
    std::shared_ptr<WaitPump> p;
    {
        std::lock_guard g(g_pump_lock);
        p = g_pump;
    }
    return p && !p->dispatching() ? p : nullptr;
}

// Waits reading the pump until done() holds, the deadline passes or the
// channel ends; with wait_lock() held on entry and exit.
template <class Done>
void pumped_wait(std::unique_lock<std::mutex>& lk, ThreadState& ts, WaitPump& pump, int64_t deadline, Done done) {
    int doorbell = -1, channel = -1;
    const std::shared_ptr<void> keep = pump.hold(&doorbell, &channel);
    if (!keep) return;
    if (ts.wake_fd < 0) ts.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ts.wake_fd < 0) return;
    auto& clock = machine::clock();
    ts.pumping = true;
    while (!done()) {
        timespec left{};
        if (deadline != machine::kNoDeadline) {
            const int64_t ns = deadline - clock.uptime_ns();
            if (ns <= 0) break;
            left.tv_sec = ns / 1'000'000'000;
            left.tv_nsec = ns % 1'000'000'000;
        }
        lk.unlock();
        pollfd p[3] = {{ts.wake_fd, POLLIN, 0}, {doorbell, POLLIN, 0}, {channel, POLLRDHUP, 0}};
        const int r = ::ppoll(p, 3, deadline == machine::kNoDeadline ? nullptr : &left, nullptr);
        bool ended = false;
        if (r > 0) {
            if (p[0].revents) {
                uint64_t v;
                [[maybe_unused]] ssize_t n = ::read(ts.wake_fd, &v, sizeof v);
            }
            if (p[1].revents || p[2].revents) ended = !pump.pump(p[2].revents != 0);
        }
        lk.lock();
        if (ended) break;
    }
    ts.pumping = false;
}

}  // namespace

void install_thread_state(std::shared_ptr<ThreadState> s) {
    s->host_tid.store(machine::priority::current_tid());
    t_state.state = std::move(s);
    t_self = t_state.state.get();
}

std::shared_ptr<ThreadState> current_thread_state() {
    if (!t_state.state) {
        t_state.state = std::make_shared<ThreadState>(allocate_thread_id());
        t_state.state->host_tid.store(machine::priority::current_tid());
        t_self = t_state.state.get();
    }
    return t_state.state;
}

void queue_apc(const std::shared_ptr<ThreadState>& thread, std::function<void()> fn) {
    std::lock_guard g(wait_lock());
    if (thread->exited) return;
    thread->apcs.push_back(std::move(fn));
    thread->notify();
}

void Waitable::signal_waiters() { WaitCore::signal(*this); }

void device_io_started(ThreadState& thread) {
    std::lock_guard g(wait_lock());
    ++thread.device_io;
}

void device_io_ended(ThreadState& thread) {
    std::lock_guard g(wait_lock());
    if (thread.device_io > 0) --thread.device_io;
}

void set_wait_pump(std::shared_ptr<WaitPump> pump) {
    std::lock_guard g(g_pump_lock);
    g_pump = std::move(pump);
}

void clear_wait_pump(const WaitPump* pump) {
    std::shared_ptr<WaitPump> gone;  // released outside the lock
    std::lock_guard g(g_pump_lock);
    if (g_pump.get() == pump) gone = std::move(g_pump);
}

void NotificationObject::set_signalled() {
    std::lock_guard g(wait_lock());
    signalled_ = true;
    signal_waiters();
}

bool NotificationObject::signalled() const {
    std::lock_guard g(wait_lock());
    return signalled_;
}

// The wait of WaitFor...Ex and SleepEx.
DWORD wait_for_objects(const std::vector<Waitable*>& objects, bool wait_all, DWORD ms, bool alertable) {
    std::shared_ptr<ThreadState> ts = current_thread_state();
    std::unique_lock lk(wait_lock());
    Waiter w{ts.get(), objects, wait_all};
    if (WaitCore::try_satisfy(w)) return w.result;
    if (alertable && !ts->apcs.empty()) return run_apcs(*ts, lk);
    if (ms == 0) return WAIT_TIMEOUT;
    WaitCore::enlist(w);
    const int64_t deadline = deadline_for(ms);
    auto done = [&] { return w.done || (alertable && !ts->apcs.empty()); };
    // Destroyed before lk: the pump hears of the wait's end after its routines ran.
    struct AfterWait {
        std::shared_ptr<WaitPump> pump;
        ~AfterWait() {
            if (pump) pump->after_wait();
        }
    } after;
    if (auto pump = pump_for(objects, *ts, alertable)) {
        pumped_wait(lk, *ts, *pump, deadline, done);
        after.pump = std::move(pump);
    }
    machine::clock().wait_until(lk, ts->cv, deadline, done);
    if (w.done) return w.result;
    WaitCore::delist(w);
    if (alertable && !ts->apcs.empty()) return run_apcs(*ts, lk);
    return WAIT_TIMEOUT;
}

namespace {

bool has_access(ACCESS_MASK granted, ACCESS_MASK needed) {
    return (granted & GENERIC_ALL) || (granted & needed) == needed;
}

// This process as GetCurrentProcess() names it to a wait: signalled when
// the process ends, so never while one of its threads waits.
class ThisProcess : public NotificationObject {
public:
    const char* type_name() const override { return "Process"; }
};

std::shared_ptr<Waitable> waitable(HANDLE handle, ACCESS_MASK* granted) {
    if (handle == GetCurrentProcess()) {
        static auto* self = new std::shared_ptr<Waitable>(std::make_shared<ThisProcess>());
        *granted = GENERIC_ALL;
        return *self;
    }
    return lookup_handle_as<Waitable>(handle, granted);
}

// Resolves the handles of a wait; false with the last error set.
bool resolve(DWORD n, const HANDLE* handles, bool wait_all, std::vector<std::shared_ptr<Waitable>>& keep,
             std::vector<Waitable*>& raw) {
    if (n == 0 || n > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    for (DWORD i = 0; i < n; ++i) {
        ACCESS_MASK granted = 0;
        auto obj = waitable(handles[i], &granted);
        if (!obj) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        if (!has_access(granted, SYNCHRONIZE)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        if (wait_all && std::find(raw.begin(), raw.end(), obj.get()) != raw.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        raw.push_back(obj.get());
        keep.push_back(std::move(obj));
    }
    return true;
}

}  // namespace
}  // namespace win32

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForMultipleObjectsEx(1, &hHandle, FALSE, dwMilliseconds, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
    return WaitForMultipleObjectsEx(1, &hHandle, FALSE, dwMilliseconds, bAlertable);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}

DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                               BOOL bAlertable) {
    std::vector<std::shared_ptr<win32::Waitable>> keep;
    std::vector<win32::Waitable*> raw;
    if (!win32::resolve(nCount, lpHandles, bWaitAll != FALSE, keep, raw)) return WAIT_FAILED;
    return win32::wait_for_objects(raw, bWaitAll != FALSE, dwMilliseconds, bAlertable != FALSE);
}

void Sleep(DWORD dwMilliseconds) { SleepEx(dwMilliseconds, FALSE); }

DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    if (dwMilliseconds == 0 && !bAlertable) {
        std::this_thread::yield();
        return 0;
    }
    const DWORD r = win32::wait_for_objects({}, false, dwMilliseconds, bAlertable != FALSE);
    return r == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}

DWORD QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
    auto t = win32::lookup_handle_as<win32::Thread>(hThread);
    std::shared_ptr<win32::ThreadState> s = t ? t->state() : nullptr;
    if (!s || !pfnAPC) {
        SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    win32::queue_apc(s, [pfnAPC, dwData] { pfnAPC(dwData); });
    return TRUE;
}
