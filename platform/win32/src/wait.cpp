#include "win32/wait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "machine/clock.h"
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
                w->thread->cv.notify_all();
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
ThreadState::~ThreadState() = default;

// Ends the thread's part in the wait core (thread.cpp).
void run_thread_exit(ThreadState& t, DWORD exit_code);

namespace {

struct TlsHolder {
    std::shared_ptr<ThreadState> state;
    ~TlsHolder() {
        if (state) run_thread_exit(*state, 0);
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

}  // namespace

void install_thread_state(std::shared_ptr<ThreadState> s) { t_state.state = std::move(s); }

std::shared_ptr<ThreadState> current_thread_state() {
    if (!t_state.state) t_state.state = std::make_shared<ThreadState>(allocate_thread_id());
    return t_state.state;
}

void queue_apc(const std::shared_ptr<ThreadState>& thread, std::function<void()> fn) {
    std::lock_guard g(wait_lock());
    if (thread->exited) return;
    thread->apcs.push_back(std::move(fn));
    thread->cv.notify_all();
}

void Waitable::signal_waiters() { WaitCore::signal(*this); }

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
    machine::clock().wait_until(lk, ts->cv, deadline_for(ms),
                                [&] { return w.done || (alertable && !ts->apcs.empty()); });
    if (w.done) return w.result;
    WaitCore::delist(w);
    if (alertable && !ts->apcs.empty()) return run_apcs(*ts, lk);
    return WAIT_TIMEOUT;
}

namespace {

bool has_access(ACCESS_MASK granted, ACCESS_MASK needed) {
    return (granted & GENERIC_ALL) || (granted & needed) == needed;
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
        auto obj = lookup_handle_as<Waitable>(handles[i], &granted);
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
