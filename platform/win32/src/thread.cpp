#include "win32/thread.h"

#include <unistd.h>

#include <thread>

#include "machine/host_priority.h"
#include "win32/synch.h"

namespace win32 {

void run_thread_exit(ThreadState& s, DWORD exit_code);
void install_thread_state(std::shared_ptr<ThreadState> s);

namespace {

// The Windows level of a thread priority in a normal-class process.
int level_of(int priority) {
    if (priority == THREAD_PRIORITY_IDLE) return machine::priority::kLevelIdle;
    if (priority == THREAD_PRIORITY_TIME_CRITICAL) return machine::priority::kLevelTimeCritical;
    return machine::priority::kLevelNormal + priority;
}

// A priority set before the thread ran reaches the host when it starts
// (either side may apply it; applying it twice is harmless).
void apply_host_priority(Thread& t, ThreadState& s) {
    const int tid = s.host_tid.load();
    if (tid) machine::priority::apply_level(tid, level_of(t.priority()));
}

}  // namespace

DWORD Thread::exit_code() const {
    std::lock_guard g(wait_lock());
    return exit_code_;
}

std::shared_ptr<ThreadState> Thread::state() const {
    std::lock_guard g(wait_lock());
    return state_.lock();
}

struct ThreadCore {
    static std::shared_ptr<Thread> make(const std::shared_ptr<ThreadState>& s, DWORD suspend) {
        auto t = std::make_shared<Thread>();
        t->id_ = s->id();
        t->state_ = s;
        t->suspend_count_ = suspend;
        s->thread_object = t;
        return t;
    }
    static void run(std::shared_ptr<Thread> t, std::shared_ptr<ThreadState> s, LPTHREAD_START_ROUTINE start,
                    LPVOID param) {
        install_thread_state(s);
        if (t->priority() != THREAD_PRIORITY_NORMAL) apply_host_priority(*t, *s);
        {
            std::unique_lock lk(wait_lock());
            s->cv.wait(lk, [&] { return t->suspend_count_ == 0; });
        }
        run_thread_exit(*s, start(param));
    }
    static void ended(Thread& t, DWORD code) {
        t.exit_code_ = code;
        t.signalled_ = true;
        t.signal_waiters();
    }
    static DWORD resume(Thread& t) {
        std::lock_guard g(wait_lock());
        const DWORD prev = t.suspend_count_;
        if (prev > 0 && --t.suspend_count_ == 0)
            if (auto s = t.state_.lock()) s->cv.notify_all();
        return prev;
    }
    static std::shared_ptr<Thread> current() {
        std::shared_ptr<ThreadState> s = current_thread_state();
        std::lock_guard g(wait_lock());
        if (auto t = s->thread_object.lock()) return t;
        return make(s, 0);
    }
};

// The thread has ended: the mutexes it owns are abandoned, APCs still
// queued are dropped, and then its thread object is signalled.
void run_thread_exit(ThreadState& s, DWORD exit_code) {
    std::lock_guard g(wait_lock());
    if (s.exited) return;
    s.exited = true;
    for (auto& w : s.owned)
        if (auto m = w.lock()) m->abandon_locked();
    s.owned.clear();
    s.apcs.clear();
    if (auto t = s.thread_object.lock()) ThreadCore::ended(*t, exit_code);
}

std::shared_ptr<Thread> current_thread_object() { return ThreadCore::current(); }

}  // namespace win32

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
    constexpr DWORD kStackSizeIsReservation = 0x00010000;
    if (!lpStartAddress || (dwCreationFlags & ~(CREATE_SUSPENDED | kStackSizeIsReservation))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto s = std::make_shared<win32::ThreadState>(win32::allocate_thread_id());
    std::shared_ptr<win32::Thread> t;
    {
        std::lock_guard g(win32::wait_lock());
        t = win32::ThreadCore::make(s, (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0);
    }
    HANDLE h = win32::insert_handle(t, THREAD_ALL_ACCESS);
    try {
        std::thread(win32::ThreadCore::run, t, s, lpStartAddress, lpParameter).detach();
    } catch (const std::system_error&) {
        win32::close_handle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (lpThreadId) *lpThreadId = t->id();
    return h;
}

DWORD ResumeThread(HANDLE hThread) {
    auto t = win32::lookup_handle_as<win32::Thread>(hThread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    return win32::ThreadCore::resume(*t);
}

DWORD GetCurrentThreadId() { return win32::current_thread_state()->id(); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

DWORD GetThreadId(HANDLE Thread) {
    auto t = win32::lookup_handle_as<win32::Thread>(Thread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return t->id();
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    auto t = win32::lookup_handle_as<win32::Thread>(hThread);
    if (!t || !lpExitCode) {
        SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpExitCode = t->exit_code();
    return TRUE;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
    auto t = win32::lookup_handle_as<win32::Thread>(hThread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const bool known = nPriority == THREAD_PRIORITY_IDLE || nPriority == THREAD_PRIORITY_TIME_CRITICAL ||
                       (nPriority >= THREAD_PRIORITY_LOWEST && nPriority <= THREAD_PRIORITY_HIGHEST);
    if (!known) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    t->set_priority(nPriority);
    if (auto s = t->state()) win32::apply_host_priority(*t, *s);
    return TRUE;
}

int GetThreadPriority(HANDLE hThread) {
    auto t = win32::lookup_handle_as<win32::Thread>(hThread);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return t->priority();
}
