#include "win32/message.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/winerror.h"
#include "machine/clock.h"
#include "win32/handle.h"
#include "win32/thread.h"

namespace {

struct Queue {
    DWORD thread = 0;
    std::mutex m;
    std::condition_variable cv;
    std::deque<MSG> messages;
    std::function<void()> wake;
    bool quit = false;  // PostQuitMessage: WM_QUIT once the queue is empty
    int quit_code = 0;
};

struct Window {
    DWORD thread = 0;
    std::u16string name;
    bool enabled = true;
};

struct Registry {
    std::mutex m;
    std::map<DWORD, std::shared_ptr<Queue>> queues;
    std::map<HWND, Window> windows;
    uintptr_t next_window = 0x10010;
};

Registry& reg() {
    static auto* r = new Registry;
    return *r;
}

struct QueueOwner {
    std::shared_ptr<Queue> queue;
    ~QueueOwner() {
        if (!queue) return;
        Registry& r = reg();
        std::lock_guard g(r.m);
        r.queues.erase(queue->thread);
        for (auto it = r.windows.begin(); it != r.windows.end();)
            it = it->second.thread == queue->thread ? r.windows.erase(it) : std::next(it);
    }
};

// The calling thread's queue, made on first use.
std::shared_ptr<Queue> own_queue() {
    thread_local QueueOwner owner;
    if (!owner.queue) {
        auto q = std::make_shared<Queue>();
        q->thread = GetCurrentThreadId();
        Registry& r = reg();
        std::lock_guard g(r.m);
        r.queues[q->thread] = q;
        owner.queue = q;
    }
    return owner.queue;
}

std::shared_ptr<Queue> queue_of(DWORD thread) {
    Registry& r = reg();
    std::lock_guard g(r.m);
    auto it = r.queues.find(thread);
    return it == r.queues.end() ? nullptr : it->second;
}

bool window_thread(HWND h, DWORD* thread) {
    Registry& r = reg();
    std::lock_guard g(r.m);
    auto it = r.windows.find(h);
    if (it == r.windows.end()) return false;
    *thread = it->second.thread;
    return true;
}

BOOL post(const std::shared_ptr<Queue>& q, HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    std::function<void()> wake;
    {
        std::lock_guard g(q->m);
        q->messages.push_back(MSG{hwnd, msg, w, l, static_cast<DWORD>(machine::clock().tick_count_ms()), {0, 0}});
        wake = q->wake;
    }
    q->cv.notify_all();
    if (wake) wake();
    return TRUE;
}

bool matches(const MSG& m, HWND filter, UINT lo, UINT hi) {
    if (filter == reinterpret_cast<HWND>(-1)) {
        if (m.hwnd) return false;
    } else if (filter && m.hwnd != filter) {
        return false;
    }
    if (lo == 0 && hi == 0) return true;
    return m.message >= lo && m.message <= hi;
}

// Under q->m: takes (or copies) the first matching message.
bool take(Queue& q, MSG* out, HWND filter, UINT lo, UINT hi, bool remove) {
    for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
        if (!matches(*it, filter, lo, hi)) continue;
        *out = *it;
        if (remove) q.messages.erase(it);
        return true;
    }
    if (q.quit && (filter == nullptr || filter == reinterpret_cast<HWND>(-1)) &&
        ((lo == 0 && hi == 0) || (WM_QUIT >= lo && WM_QUIT <= hi))) {
        *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quit_code), 0, 0, {0, 0}};
        if (remove) q.quit = false;
        return true;
    }
    return false;
}

bool filter_ok(HWND hWnd) {
    if (!hWnd || hWnd == reinterpret_cast<HWND>(-1)) return true;
    DWORD t = 0;
    return window_thread(hWnd, &t) && t == GetCurrentThreadId();
}

}  // namespace

BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    auto q = own_queue();
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!filter_ok(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::lock_guard g(q->m);
    return take(*q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    auto q = own_queue();
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (!filter_ok(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    std::unique_lock lk(q->m);
    q->cv.wait(lk, [&] { return take(*q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true); });
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    auto q = queue_of(idThread);
    if (!q) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return post(q, nullptr, Msg, wParam, lParam);
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (!hWnd) {
        auto q = own_queue();
        return post(q, nullptr, Msg, wParam, lParam);
    }
    DWORD t = 0;
    std::shared_ptr<Queue> q;
    if (window_thread(hWnd, &t)) q = queue_of(t);
    if (!q) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return post(q, hWnd, Msg, wParam, lParam);
}

void PostQuitMessage(int nExitCode) {
    auto q = own_queue();
    {
        std::lock_guard g(q->m);
        q->quit = true;
        q->quit_code = nExitCode;
    }
    q->cv.notify_all();
}

HWND CreateWindowExW(DWORD, LPCWSTR, LPCWSTR lpWindowName, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                     LPVOID) {
    auto q = own_queue();
    Registry& r = reg();
    std::lock_guard g(r.m);
    auto h = reinterpret_cast<HWND>(r.next_window);
    r.next_window += 4;
    r.windows[h] = Window{q->thread, lpWindowName ? std::u16string(lpWindowName) : std::u16string(), true};
    return h;
}

BOOL DestroyWindow(HWND hWnd) {
    Registry& r = reg();
    std::lock_guard g(r.m);
    auto it = r.windows.find(hWnd);
    if (it == r.windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (it->second.thread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    r.windows.erase(it);
    return TRUE;
}

BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
    Registry& r = reg();
    std::lock_guard g(r.m);
    auto it = r.windows.find(hWnd);
    if (it == r.windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    const bool was_disabled = !it->second.enabled;
    it->second.enabled = bEnable != FALSE;
    return was_disabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hWnd) {
    Registry& r = reg();
    std::lock_guard g(r.m);
    auto it = r.windows.find(hWnd);
    return it != r.windows.end() && it->second.enabled ? TRUE : FALSE;
}

BOOL IsWindow(HWND hWnd) {
    DWORD t = 0;
    return window_thread(hWnd, &t) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    DWORD t = 0;
    if (!window_thread(hWnd, &t)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpdwProcessId) *lpdwProcessId = GetCurrentProcessId();
    return t;
}

namespace win32 {

void set_message_wake(std::function<void()> wake) {
    auto q = own_queue();
    std::lock_guard g(q->m);
    q->wake = std::move(wake);
}

}  // namespace win32
