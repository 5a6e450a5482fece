// Waits on user-mode kernel objects, alertable waits and APCs.
//
// All signal state of all waitable objects is guarded by one process-wide
// lock, win32::wait_lock(). A wait is satisfied by whoever makes it
// satisfiable, the way Windows does it: a thread that signals an object calls
// signal_waiters(), which walks the object's waiters in arrival order and
// completes each one whose wait can now be satisfied (wait-any: its
// lowest-index signalled object; wait-all: all of them at once), applying
// the objects' side effects (an auto-reset event resets, a mutex gets its
// owner) before the waiter wakes. A waiter that gives up (time-out, APC)
// removes itself under the same lock. Time-outs run on the machine clock,
// so they pass in virtual time when a test advances it.
//
// Adding a waitable object kind:
//   class Process : public win32::Waitable {
//       const char* type_name() const override { return "Process"; }
//       bool is_signalled(const win32::ThreadState&) const override { return exited_; }
//       void exit(DWORD code) {
//           std::lock_guard g(win32::wait_lock());
//           exited_ = true; code_ = code;
//           signal_waiters();          // completes the waits now satisfiable
//       }
//       bool exited_ = false;          // guarded by wait_lock()
//   };
// Override on_satisfied() when a satisfied wait changes the object (return
// true to report WAIT_ABANDONED). win32::NotificationObject is a ready base
// for objects that stay signalled once set (threads, processes, I/O).
//
// APCs: every thread has a ThreadState with a queue of user APCs. An
// alertable wait (WaitFor...Ex, SleepEx with bAlertable) returns
// WAIT_IO_COMPLETION after running every queued APC, unless its objects
// satisfy it first. I/O completion routines (ReadFileEx) are queued with
// queue_apc() on the ThreadState of the thread that issued the request
// (current_thread_state()), so they run in that thread's next alertable wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "base/types.h"
#include "win32/handle.h"

constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_IO_COMPLETION = 0x000000C0;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD STILL_ACTIVE = 259;

namespace win32 {

class Waitable;
class Thread;

// A fresh thread id (multiples of 4, never reused).
DWORD allocate_thread_id();

// The process-wide lock of all signal state.
std::mutex& wait_lock();

class Mutex;

// Per-thread state of the wait core; created on a thread's first use and
// kept alive by whoever may still queue to it. Members other than id are
// guarded by wait_lock() and belong to the wait core.
struct ThreadState {
    explicit ThreadState(DWORD id);
    ~ThreadState();
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;

    DWORD id() const { return id_; }

    const DWORD id_;
    std::condition_variable cv;                // waits of this thread, with wait_lock()
    std::deque<std::function<void()>> apcs;    // queued user APCs
    std::vector<std::weak_ptr<Mutex>> owned;   // mutexes this thread owns
    std::weak_ptr<Thread> thread_object;       // its thread object, once made
    bool exited = false;                       // the thread has ended
    // A wait that reads the device channel itself (see WaitPump) sleeps in
    // poll on this descriptor rather than on cv.
    int wake_fd = -1;
    bool pumping = false;
    int device_io = 0;  // requests in flight whose completion routine runs here
    std::atomic<int> host_tid{0};  // the host thread, once it runs
    // Wakes the thread's wait (with wait_lock() held).
    void notify();
};

// The calling thread's state (created on first use).
std::shared_ptr<ThreadState> current_thread_state();

// A device request whose completion routine is queued to the thread
// started or ended (an alertable wait of the thread then reads the device
// channel itself, see WaitPump).
void device_io_started(ThreadState& thread);
void device_io_ended(ThreadState& thread);

// Queues fn as a user APC of the thread; it runs in that thread's next
// alertable wait. A thread that has ended drops it.
void queue_apc(const std::shared_ptr<ThreadState>& thread, std::function<void()> fn);

// One waiter blocked on objects (internal to the wait core; objects only
// keep the list).
struct Waiter;

class Waitable : public Object {
public:
    // With wait_lock() held: could a wait of this thread be satisfied now?
    virtual bool is_signalled(const ThreadState& waiter) const = 0;
    // With wait_lock() held: a device request in flight will signal it.
    virtual bool awaits_device_io() const { return false; }
    // With wait_lock() held: a wait of this thread on the object was
    // satisfied; apply the side effect. true reports the wait abandoned.
    virtual bool on_satisfied(ThreadState& waiter) { (void)waiter; return false; }

protected:
    // With wait_lock() held, after the object may have become signalled.
    void signal_waiters();

private:
    friend struct WaitCore;
    std::list<Waiter*> waiters_;  // arrival order; wait_lock()
};

// An object that stays signalled once set (manual-reset semantics).
class NotificationObject : public Waitable {
public:
    bool is_signalled(const ThreadState&) const override { return signalled_; }
    // Locks wait_lock() and signals.
    void set_signalled();
    bool signalled() const;

protected:
    bool signalled_ = false;  // wait_lock()
};

// Where the completions of device requests arrive (the machine host's
// channel): a thread whose wait is for an object a request in flight will
// signal polls the descriptor itself and handles what arrived, so that the
// completion wakes it with no hand-over between threads. One per process.
class WaitPump {
public:
    virtual ~WaitPump() = default;
    // The descriptors to poll, the doorbell for input and the channel for
    // its end, and what keeps them open meanwhile; nullptr when the channel
    // is gone or not this process's (a forked child).
    virtual std::shared_ptr<void> hold(int* doorbell, int* channel) = 0;
    // Handles whatever arrived, in order with every other reader; false
    // when the channel ended (the wait then sleeps as any other). hangup:
    // the channel's descriptor reported its end.
    virtual bool pump(bool hangup) = 0;
    // The calling thread handles a message now (it must not pump again).
    virtual bool dispatching() const = 0;
    // A wait that held the pump has ended and run what it brought (its
    // completion routines): the pump's housekeeping that need not delay
    // them goes here.
    virtual void after_wait() {}
};
// Installs the pump (nullptr: none); clear_wait_pump removes it only if it
// is still the one installed.
void set_wait_pump(std::shared_ptr<WaitPump> pump);
void clear_wait_pump(const WaitPump* pump);

}  // namespace win32

using PAPCFUNC = void (*)(ULONG_PTR Parameter);

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
// nCount 1..MAXIMUM_WAIT_OBJECTS, else ERROR_INVALID_PARAMETER; with
// bWaitAll the same object twice is ERROR_INVALID_PARAMETER.
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
DWORD WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                               BOOL bAlertable);
void Sleep(DWORD dwMilliseconds);
// 0, or WAIT_IO_COMPLETION when an alertable sleep ran APCs.
DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);
// Queues an APC to the thread of the handle; FALSE with ERROR_INVALID_HANDLE
// for a handle that is not a thread.
DWORD QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData);
