/*
 * Keeps the windows, window classes and message queues of this process and passes messages between
 * its threads. One process-wide table under a single lock maps threads to queues, handles to
 * windows and names to classes, while each queue has its own lock and condition. A posted message
 * waits in the queue until its thread peeks or gets it; one sent across threads goes to a separate
 * list, is run by the receiver while it peeks, gets or itself waits in a send, and is answered
 * through a shared reply. Window procedures are called with neither kind of lock held, because
 * they call back into these functions.
 */
#include "win32/message.h"

#include <algorithm>
#include <chrono>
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
#include "win32/userhost.h"

namespace {

struct Queue;

// The answer to a message sent from another thread; done and result are
// guarded by the sender's queue lock, whose condition the answer signals.
struct Reply {
    // The shared pointer keeps the sender's lock and condition alive for an answer that comes
    // after the sender has timed out or ended.
    std::shared_ptr<Queue> sender;
    bool done = false;
    LRESULT result = 0;
};

// A message on its way to another thread. The reply is shared with the sender, so whoever takes
// the entry off the list has to complete it, or the sender goes on waiting.
struct Sent {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::shared_ptr<Reply> reply;
};

// One thread's mailbox. Other threads add to it under m, while its own thread takes from it. The
// same cv also signals answers to messages this thread has sent, so a waiter has to recheck its
// own condition after every wakeup.
struct Queue {
    DWORD thread = 0;
    std::mutex m;
    std::condition_variable cv;
    std::deque<MSG> messages;
    std::deque<Sent> sent;  // from other threads, run before any posted message
    // Optional extra signal for a thread that waits on something other than cv. It is run by the
    // thread that adds the message, not by the queue's owner.
    std::function<void()> wake;
    bool quit = false;  // PostQuitMessage: WM_QUIT once the queue is empty
    int quit_code = 0;
};

// A registered class. The name keeps the spelling given at registration, which GetClassNameW
// returns, while the map key is the folded form.
struct WindowClass {
    std::u16string name;
    ATOM atom = 0;
    WNDPROC proc = nullptr;
};

// A window's state, guarded by the table lock. The procedure is copied from the class at creation,
// so a call needs no class lookup.
struct Window {
    DWORD thread = 0;
    std::u16string class_name;
    WNDPROC proc = nullptr;
    std::u16string text;
    HWND parent = nullptr;
    bool enabled = true;
    bool visible = false;
    // Set once DestroyWindow has claimed the window. From then on a second destroy does nothing
    // and the window is left out of the top-level list, though its entry stays until WM_NCDESTROY
    // has been handled.
    bool destroying = false;
};

// Folds the ASCII letters only, so "MyClass" and "MYCLASS" both become "myclass" while an accented
// letter stays as it is and still tells two names apart.
std::u16string folded(std::u16string_view s) {
    std::u16string f(s);
    for (char16_t& c : f)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return f;
}

// Class name parameters carry either a string pointer or a 16-bit atom in the low bits. Null
// passes this test too, so callers check for it separately.
bool is_atom(LPCWSTR name) { return reinterpret_cast<ULONG_PTR>(name) <= 0xFFFF; }

struct Registry {
    std::mutex m;
    std::map<DWORD, std::shared_ptr<Queue>> queues;
    std::map<HWND, Window> windows;
    std::map<std::u16string, WindowClass> classes;  // by folded name
    // Handles go up by 4 and are not reused: 0x10010, 0x10014, 0x10018. The window map is ordered
    // by handle and therefore by creation, which find_window_in_process relies on.
    uintptr_t next_window = 0x10010;
    ATOM next_atom = 0xC000;

    // Under m: the class that a name or an atom stands for.
    WindowClass* find_class(LPCWSTR name) {
        if (!name) return nullptr;
        if (is_atom(name)) {
            const auto atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
            // The map is keyed by name, so an atom needs a scan of the classes.
            for (auto& [key, c] : classes)
                if (c.atom == atom) return &c;
            return nullptr;
        }
        auto it = classes.find(folded(name));
        return it == classes.end() ? nullptr : &it->second;
    }
};

// Made on first use and never deleted, so a QueueOwner destructor that runs late in the process
// still finds the table and its lock.
Registry& reg() {
    static auto* r = new Registry;
    return *r;
}

// Stores the answer under the sender's queue lock, the one send_to_thread holds when it tests
// done, so the wakeup can't fall between that test and the wait. The caller must not hold that
// lock.
void complete(const std::shared_ptr<Reply>& r, LRESULT result) {
    {
        std::lock_guard g(r->sender->m);
        r->result = result;
        r->done = true;
    }
    r->sender->cv.notify_all();
}

// Ties a queue to the life of its thread. The destructor runs at thread exit and takes the
// thread's windows out of the table with no WM_DESTROY, as the thread can no longer run their
// procedures.
struct QueueOwner {
    std::shared_ptr<Queue> queue;
    ~QueueOwner() {
        if (!queue) return;
        std::vector<HWND> gone;
        {
            Registry& r = reg();
            std::lock_guard g(r.m);
            // The queue and its windows go under one hold of the lock, so no other thread can see
            // the windows in the table after their queue has been removed.
            r.queues.erase(queue->thread);
            for (auto it = r.windows.begin(); it != r.windows.end();) {
                if (it->second.thread != queue->thread) {
                    ++it;
                    continue;
                }
                gone.push_back(it->first);
                it = r.windows.erase(it);
            }
        }
        // Called after the lock is released, from the list of handles collected above.
        for (HWND h : gone) win32::user_window_destroyed(h);
        // Senders still waiting get 0, as from a window that is gone.
        std::deque<Sent> pending;
        {
            std::lock_guard g(queue->m);
            // Moved out first so that complete, which takes the sender's queue lock, runs without
            // this queue's lock held. No code here holds two queue locks at once, so two threads
            // can't block each other that way.
            pending.swap(queue->sent);
        }
        for (const Sent& s : pending) complete(s.reply, 0);
    }
};

// The calling thread's queue, made on first use.
std::shared_ptr<Queue> own_queue() {
    thread_local QueueOwner owner;
    if (!owner.queue) {
        // A thread that has not come through here is unknown to queue_of, so PostThreadMessageW to
        // it fails with ERROR_INVALID_THREAD_ID.
        auto q = std::make_shared<Queue>();
        q->thread = GetCurrentThreadId();
        Registry& r = reg();
        std::lock_guard g(r.m);
        r.queues[q->thread] = q;
        owner.queue = q;
    }
    return owner.queue;
}

// The returned pointer keeps the queue object alive even if its thread ends right after the
// lookup.
std::shared_ptr<Queue> queue_of(DWORD thread) {
    Registry& r = reg();
    std::lock_guard g(r.m);
    auto it = r.queues.find(thread);
    return it == r.queues.end() ? nullptr : it->second;
}

// The answer is a snapshot: the window may be gone by the time the caller acts on it, so later
// steps look the handle up again.
bool window_thread(HWND h, DWORD* thread) {
    Registry& r = reg();
    std::lock_guard g(r.m);
    auto it = r.windows.find(h);
    if (it == r.windows.end()) return false;
    *thread = it->second.thread;
    return true;
}

// The window's procedure, called with no lock held; 0 for a window that is gone.
LRESULT call_procedure(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    WNDPROC proc = nullptr;
    {
        Registry& r = reg();
        std::lock_guard g(r.m);
        auto it = r.windows.find(hwnd);
        if (it == r.windows.end()) return 0;
        // Only the pointer is taken under the lock. The procedure may create, destroy or query
        // windows, and each of those locks the same non-recursive mutex.
        proc = it->second.proc;
    }
    return proc(hwnd, msg, w, l);
}

// Takes over the caller's lock on q.m and returns with it released. The function is copied while
// the lock is held, since set_message_wake may replace it, and is called after the release so that
// it may use the queue itself.
void wake(Queue& q, std::unique_lock<std::mutex>& held) {
    std::function<void()> fn = q.wake;
    held.unlock();
    q.cv.notify_all();
    if (fn) fn();
}

BOOL post(const std::shared_ptr<Queue>& q, HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    std::unique_lock lk(q->m);
    // The time is the millisecond tick count cut to 32 bits, so it wraps after about 49.7 days and
    // only differences between two times are meaningful.
    q->messages.push_back(MSG{hwnd, msg, w, l, static_cast<DWORD>(machine::clock().tick_count_ms()), {0, 0}});
    wake(*q, lk);
    return TRUE;
}

// Runs the messages other threads sent to the calling thread's windows.
void run_sent(Queue& q) {
    // Takes one message at a time and drops the lock before running it, because the procedure may
    // send, post or peek on this same queue. Messages that arrive meanwhile are picked up by the
    // next round, in the order they were sent.
    for (;;) {
        Sent s;
        {
            std::lock_guard g(q.m);
            if (q.sent.empty()) return;
            s = std::move(q.sent.front());
            q.sent.pop_front();
        }
        complete(s.reply, call_procedure(s.hwnd, s.message, s.wParam, s.lParam));
    }
}

// Hands the message to the owner's thread and waits for its answer, running
// what is sent to the calling thread meanwhile (so two threads may send to
// each other). False when timeout_ms passed first.
bool send_to_thread(const std::shared_ptr<Queue>& target, HWND hwnd, UINT msg, WPARAM w, LPARAM l,
                    DWORD timeout_ms, LRESULT* result) {
    auto me = own_queue();
    auto reply = std::make_shared<Reply>();
    reply->sender = me;
    {
        std::unique_lock lk(target->m);
        target->sent.push_back(Sent{hwnd, msg, w, l, reply});
        wake(*target, lk);
    }
    // The clock starts once the message is handed over. With INFINITE the deadline is computed but
    // not used.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Run before each wait: if the receiver is itself sending to this thread, it can't answer
        // until its own message has been handled here.
        run_sent(*me);
        std::unique_lock lk(me->m);
        if (reply->done) {
            *result = reply->result;
            return true;
        }
        // A message may have arrived between run_sent and taking the lock. Its signal has already
        // passed, so waiting now could sleep through it.
        if (!me->sent.empty()) continue;
        // The wait also ends for posted messages and spurious wakeups, so the loop tests done
        // again. An answer that lands just as the time runs out still counts. After a real timeout
        // the receiver may run the message all the same, and its late answer goes into the shared
        // reply that nobody reads.
        if (timeout_ms == INFINITE) {
            me->cv.wait(lk);
        } else if (me->cv.wait_until(lk, deadline) == std::cv_status::timeout && !reply->done) {
            return false;
        }
    }
}

// Common path for SendMessageW and the session messages. False means the message got no answer,
// with the last error set, and result is left untouched, so callers give it a starting value.
bool send(HWND hwnd, UINT msg, WPARAM w, LPARAM l, DWORD timeout_ms, LRESULT* result) {
    DWORD t = 0;
    if (!window_thread(hwnd, &t)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // A thread's own window is called directly, ahead of anything waiting in its queue.
    if (t == GetCurrentThreadId()) {
        *result = call_procedure(hwnd, msg, w, l);
        return true;
    }
    // The owner may have ended since the window was looked up, which makes the window as good as
    // gone.
    auto q = queue_of(t);
    if (!q) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (!send_to_thread(q, hwnd, msg, w, l, timeout_ms, result)) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    return true;
}

// A filter of -1 selects the thread messages, those without a window, and null selects everything.
// A range of 0 to 0 means no limit; otherwise both ends are included, so 0x100 to 0x108 accepts
// 0x108 but not 0x109.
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
        // Messages that don't match are stepped over and keep their place, so a filtered read can
        // take a later message before an earlier one.
        if (!matches(*it, filter, lo, hi)) continue;
        *out = *it;
        if (remove) q.messages.erase(it);
        return true;
    }
    // WM_QUIT is made up from the flag only when no queued message matches, so messages posted
    // before or after PostQuitMessage are still delivered first. A filter for one window doesn't
    // report it, and the flag stays set for a later call.
    if (q.quit && (filter == nullptr || filter == reinterpret_cast<HWND>(-1)) &&
        ((lo == 0 && hi == 0) || (WM_QUIT >= lo && WM_QUIT <= hi))) {
        *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quit_code), 0, 0, {0, 0}};
        if (remove) q.quit = false;
        return true;
    }
    return false;
}

// A thread may filter only on its own windows, since messages for another thread's window go to
// that thread's queue.
bool filter_ok(HWND hWnd) {
    if (!hWnd || hWnd == reinterpret_cast<HWND>(-1)) return true;
    DWORD t = 0;
    return window_thread(hWnd, &t) && t == GetCurrentThreadId();
}

bool text_matches(const std::u16string& have, LPCWSTR want) { return !want || folded(have) == folded(want); }

// Copies s, cut to fit with its terminator, into buf; the characters copied.
int copy_text(const std::u16string& s, LPWSTR buf, int max) {
    // With "Hello" and room for 4, n is min(5, 3) = 3: "Hel" and the terminator are written and 3
    // is returned. With room for 1 only the terminator is written.
    if (!buf || max <= 0) return 0;
    const size_t n = std::min(s.size(), static_cast<size_t>(max - 1));
    std::copy_n(s.data(), n, buf);
    buf[n] = 0;
    return static_cast<int>(n);
}

}  // namespace

BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    // Taken before the parameter checks, so even a failing call gives the thread a queue that
    // others can post to.
    auto q = own_queue();
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!filter_ok(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Has to come before the lock on q->m, which run_sent takes itself. It also means that a
    // thread which only peeks still answers its senders.
    run_sent(*q);
    std::lock_guard g(q->m);
    // Without PM_REMOVE the message is copied and stays queued, and a pending quit stays pending.
    return take(*q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    auto q = own_queue();
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        // Errors give -1, which keeps them apart from the FALSE that stands for WM_QUIT.
        return -1;
    }
    if (!filter_ok(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    for (;;) {
        run_sent(*q);
        std::unique_lock lk(q->m);
        if (take(*q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true)) break;
        // Sleeps only if no sent message slipped in after run_sent. Both lists are checked under
        // the lock that senders and posters take, so no arrival is missed.
        if (q->sent.empty()) q->cv.wait(lk);
    }
    // Goes by the message alone, so a WM_QUIT that was posted like any other message ends the loop
    // as well.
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
    // Without a window this is a post to the calling thread itself, as PostThreadMessageW would do
    // with its own id.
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

// Sets a flag instead of queueing a message, so a second call before the quit is read just
// replaces the exit code.
void PostQuitMessage(int nExitCode) {
    auto q = own_queue();
    std::unique_lock lk(q->m);
    q->quit = true;
    q->quit_code = nExitCode;
    wake(*q, lk);
}

ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx) {
    // Null is rejected before is_atom is asked, and an atom is refused because a new class needs
    // its name as text.
    if (!lpwcx || lpwcx->cbSize != sizeof(WNDCLASSEXW) || !lpwcx->lpfnWndProc || !lpwcx->lpszClassName ||
        is_atom(lpwcx->lpszClassName) || !*lpwcx->lpszClassName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Registry& r = reg();
    std::lock_guard g(r.m);
    // One step both tests for a duplicate and reserves the entry. The folded key makes "Button"
    // and "BUTTON" the same class.
    auto [it, added] = r.classes.try_emplace(folded(lpwcx->lpszClassName));
    if (!added) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    it->second = WindowClass{lpwcx->lpszClassName, r.next_atom++, lpwcx->lpfnWndProc};
    return it->second.atom;
}

BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
    Registry& r = reg();
    std::lock_guard g(r.m);
    WindowClass* c = r.find_class(lpClassName);
    if (!c) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    const std::u16string key = folded(c->name);
    // Compared by name, so windows created under this name before the class was registered also
    // keep it from being removed.
    for (const auto& [h, w] : r.windows) {
        if (folded(w.class_name) == key) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    }
    r.classes.erase(key);
    return TRUE;
}

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
    // Creating a window gives the thread its queue, so that other threads can post and send to the
    // window from the start.
    auto q = own_queue();
    HWND h = nullptr;
    {
        Registry& r = reg();
        std::lock_guard g(r.m);
        if (hWndParent && !r.windows.count(hWndParent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        Window w;
        w.thread = q->thread;
        w.parent = hWndParent;
        w.text = lpWindowName ? std::u16string(lpWindowName) : std::u16string();
        w.visible = (dwStyle & WS_VISIBLE) != 0;
        if (const WindowClass* c = r.find_class(lpClassName)) {
            w.class_name = c->name;
            w.proc = c->proc;
        } else if (lpClassName && !is_atom(lpClassName)) {
            // A class nobody registered: a hidden window that DefWindowProcW serves.
            w.class_name = lpClassName;
            w.proc = DefWindowProcW;
        } else {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        h = reinterpret_cast<HWND>(r.next_window);
        r.next_window += 4;
        // Entered in the table before any message is sent, since call_procedure looks the handle
        // up and the procedure may already use it during WM_NCCREATE.
        r.windows.emplace(h, std::move(w));
    }
    // The structure lists height before width and y before x, the reverse of the parameters. It
    // lives on this stack frame, so a procedure may use the pointer only while it handles the two
    // creation messages.
    CREATESTRUCTW cs{lpParam, hInstance, hMenu, hWndParent, nHeight, nWidth, Y, X, static_cast<LONG>(dwStyle),
                     lpWindowName, lpClassName, dwExStyle};
    const auto params = reinterpret_cast<LPARAM>(&cs);
    // A refusal here gets WM_NCDESTROY alone, without WM_DESTROY, since the window never reached
    // WM_CREATE.
    if (!call_procedure(h, WM_NCCREATE, 0, params)) {
        call_procedure(h, WM_NCDESTROY, 0, 0);
        Registry& r = reg();
        std::lock_guard g(r.m);
        r.windows.erase(h);
        return nullptr;
    }
    // Only -1 refuses. The 0 that DefWindowProcW returns for WM_CREATE lets the window live, and a
    // refusal at this stage goes through the full destroy sequence.
    if (call_procedure(h, WM_CREATE, 0, params) == -1) {
        DestroyWindow(h);
        return nullptr;
    }
    return h;
}

// Marks the whole tree under one lock, then sends the messages without it. For A with child B and
// grandchild C, WM_DESTROY goes to A, B, C and WM_NCDESTROY to C, B, A, so a parent still has its
// children in the table while it handles WM_DESTROY.
BOOL DestroyWindow(HWND hWnd) {
    // The window and its descendants of this thread, parents before children.
    std::vector<HWND> tree;
    {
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
        if (it->second.destroying) return TRUE;  // called again from its WM_DESTROY
        tree.push_back(hWnd);
        // The list grows while it is walked: each window adds its children at the end, which gives
        // the descendants level by level. Indexing is needed because push_back may move the
        // elements.
        for (size_t i = 0; i < tree.size(); ++i) {
            for (auto& [h, w] : r.windows) {
                if (w.parent == tree[i] && !w.destroying && w.thread == it->second.thread) tree.push_back(h);
            }
            // Marked under the same lock as the search, so a procedure that destroys one of these
            // windows from within its WM_DESTROY gets TRUE and doesn't start a second round.
            r.windows[tree[i]].destroying = true;
        }
    }
    for (HWND h : tree) call_procedure(h, WM_DESTROY, 0, 0);
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
        call_procedure(*it, WM_NCDESTROY, 0, 0);
        Registry& r = reg();
        std::lock_guard g(r.m);
        // Erased only after WM_NCDESTROY has returned, since call_procedure needs the entry and
        // the procedure may still read the window's data.
        r.windows.erase(*it);
    }
    for (HWND h : tree) win32::user_window_destroyed(h);
    return TRUE;
}

// The result is the earlier state, not success: disabling an enabled window returns FALSE, and
// enabling it again returns TRUE.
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

BOOL IsWindowVisible(HWND hWnd) {
    Registry& r = reg();
    std::lock_guard g(r.m);
    auto it = r.windows.find(hWnd);
    return it != r.windows.end() && it->second.visible ? TRUE : FALSE;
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
    // The table holds windows of this process only, so the process id is the caller's own.
    if (lpdwProcessId) *lpdwProcessId = GetCurrentProcessId();
    return t;
}

// Handles what a procedure passes on. It takes the table lock itself, which is one reason why
// call_procedure has to release it first.
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    switch (Msg) {
    // TRUE is needed in both cases: 0 would make CreateWindowExW fail, or count as a refusal to
    // end the session.
    case WM_NCCREATE:
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    case WM_SETTEXT: {
        Registry& r = reg();
        std::lock_guard g(r.m);
        auto it = r.windows.find(hWnd);
        if (it == r.windows.end()) return FALSE;
        const auto* text = reinterpret_cast<LPCWSTR>(lParam);
        it->second.text = text ? std::u16string(text) : std::u16string();
        return TRUE;
    }
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
        std::u16string text;
        {
            Registry& r = reg();
            std::lock_guard g(r.m);
            auto it = r.windows.find(hWnd);
            if (it == r.windows.end()) return 0;
            // Copied out so that the caller's buffer is written with the lock released.
            text = it->second.text;
        }
        if (Msg == WM_GETTEXTLENGTH) return static_cast<LRESULT>(text.size());
        // wParam is the room in characters including the terminator, capped at the largest int
        // before the cast so that a huge value can't turn negative.
        return copy_text(text, reinterpret_cast<LPWSTR>(lParam), static_cast<int>(std::min<WPARAM>(wParam, 0x7FFFFFFF)));
    }
    default:
        return 0;
    }
}

LRESULT DispatchMessageW(const MSG* lpMsg) {
    // Thread messages have no window and so no procedure; the loop that read them has to act on
    // them itself.
    if (!lpMsg || !lpMsg->hwnd) return 0;
    DWORD t = 0;
    if (!window_thread(lpMsg->hwnd, &t)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // A procedure runs only on the thread that owns its window, so a message taken over from
    // another thread's window is refused.
    if (t != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    return call_procedure(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

// Waits without limit for a window of another thread. A 0 may be the procedure's answer or a
// failed send.
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    return send(hWnd, Msg, wParam, lParam, INFINITE, &result) ? result : 0;
}

HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    return win32::find_window_in_process(lpClassName, lpWindowName);
}

int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
    std::u16string name;
    {
        Registry& r = reg();
        std::lock_guard g(r.m);
        auto it = r.windows.find(hWnd);
        if (it == r.windows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        name = it->second.class_name;
    }
    if (!lpClassName || nMaxCount <= 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return copy_text(name, lpClassName, nMaxCount);
}

int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    if (!lpString || nMaxCount <= 0) return 0;
    // Leaves an empty string if the window is missing or goes away before it can answer.
    lpString[0] = 0;
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Asks through a message so that a procedure which handles WM_GETTEXT itself supplies the
    // text. For another thread's window this waits until that thread handles messages.
    return static_cast<int>(
        SendMessageW(hWnd, WM_GETTEXT, static_cast<WPARAM>(nMaxCount), reinterpret_cast<LPARAM>(lpString)));
}

// The length leaves out the terminator: "abc" gives 3, and GetWindowTextW then needs room for 4.
int GetWindowTextLengthW(HWND hWnd) {
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return static_cast<int>(SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    if (!IsWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
}

namespace win32 {

// Applies to the calling thread's queue and replaces an earlier function. The lock is needed
// because posting threads copy the function under it.
void set_message_wake(std::function<void()> wake) {
    auto q = own_queue();
    std::lock_guard g(q->m);
    q->wake = std::move(wake);
}

// Copies the data under the lock, so callers can send messages while walking the list. Any entry
// may be out of date by then.
std::vector<WindowInfo> top_level_windows() {
    std::vector<WindowInfo> out;
    const DWORD process = GetCurrentProcessId();
    Registry& r = reg();
    std::lock_guard g(r.m);
    for (const auto& [h, w] : r.windows) {
        if (w.parent || w.destroying) continue;
        out.push_back(WindowInfo{h, w.thread, process, w.class_name, w.text, w.visible, w.enabled});
    }
    return out;
}

HWND find_window_in_process(LPCWSTR class_name, LPCWSTR window_name) {
    std::u16string cls;
    // An atom is turned into its class name, since windows store the name alone. The block ends
    // before top_level_windows takes the same lock, and cls stays alive because class_name points
    // into it.
    if (class_name && is_atom(class_name)) {
        Registry& r = reg();
        std::lock_guard g(r.m);
        const WindowClass* c = r.find_class(class_name);
        if (!c) return nullptr;
        cls = c->name;
        class_name = cls.c_str();
    }
    const std::vector<WindowInfo> all = top_level_windows();
    // Walked backwards because the list is in creation order, so the newest matching window wins.
    // A null class or title matches anything.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (text_matches(it->class_name, class_name) && text_matches(it->text, window_name)) return it->hwnd;
    }
    return nullptr;
}

// Asks all windows first and then tells each of them the outcome, even after a refusal. The
// timeout applies to each message, so three windows of stuck threads with 5000 ms can take 3 * 2 *
// 5000 = 30000 ms.
bool deliver_end_session(LPARAM reason, bool force, DWORD timeout_ms) {
    const std::vector<WindowInfo> all = top_level_windows();
    bool agreed = true;
    for (const WindowInfo& w : all) {
        LRESULT ok = TRUE;
        // Only an answer of 0 is a refusal. A window that is gone or doesn't answer in time leaves
        // the vote as it was.
        if (send(w.hwnd, WM_QUERYENDSESSION, 0, reason, timeout_ms, &ok) && !ok) agreed = false;
    }
    const bool ends = agreed || force;
    for (const WindowInfo& w : all) {
        LRESULT ignored = 0;
        send(w.hwnd, WM_ENDSESSION, ends ? TRUE : FALSE, reason, timeout_ms, &ignored);
    }
    return ends;
}

}  // namespace win32
