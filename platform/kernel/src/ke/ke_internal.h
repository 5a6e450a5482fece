// Internal state of the kernel core shared by its sources.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/ke.h"
#include "kernel/ob.h"
#include "kernel/obref.h"

namespace kernel {
class ThreadObj;
}

// The thread object's body: what PKTHREAD / PETHREAD point at.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    kernel::ThreadObj* Object;
};

namespace kernel {

// Per-thread processor state.
struct Cpu {
    KIRQL irql = PASSIVE_LEVEL;
    int spin_locks_held = 0;
    // DPCs queued above DISPATCH_LEVEL (by an ISR, or by the timer expiry
    // of the clock interrupt), under the DPC queue's lock: they join the
    // queue once the IRQL drops, as a processor's DPC interrupt is taken
    // only then.
    bool dpc_requested = false;
    LIST_ENTRY requested_dpcs{};
};
Cpu& cpu();
// The IRQL dropped to DISPATCH_LEVEL or below: the DPCs queued above it
// join the DPC queue. Once the thread is back at PASSIVE_LEVEL outside any
// interrupt service, in real time, they run on this thread while the DPC
// processor is free, as a processor runs the DPCs its interrupts queued
// when its IRQL drops (no thread switch between an ISR and its DPC).
void deliver_requested_dpcs();
namespace interrupts {
// The calling thread runs an interrupt service routine now.
bool servicing_here();
}
inline void irql_lowered(KIRQL now) {
    if (now <= DISPATCH_LEVEL && cpu().dpc_requested) deliver_requested_dpcs();
}

// The thread object of a kernel thread (system, DPC, or a host thread that
// entered the kernel: those are adopted on first use).
class ThreadObj : public Object, public ObjectBody {
public:
    ThreadObj();
    const char* type_name() const override { return "Thread"; }
    void* body() override { return &kthread; }

    _KTHREAD kthread{};
    HANDLE id = nullptr;
    KPRIORITY priority = 8;
    // The host thread that runs it, and the remote client thread whose
    // requests it serves (0: none); a priority change reaches both.
    std::atomic<int> host_tid{0};
    std::atomic<int> client_tid{0};
    bool system = false;
    NTSTATUS exit_status = STATUS_PENDING;

    // Wait state, under the dispatcher lock.
    std::condition_variable cv;
    bool wait_done = false;
    NTSTATUS wait_status = STATUS_SUCCESS;
    WAIT_TYPE wait_type = WaitAny;
    ULONG wait_count = 0;
    KWAIT_BLOCK* wait_blocks = nullptr;
    KWAIT_BLOCK builtin_blocks[THREAD_WAIT_OBJECTS]{};
    LIST_ENTRY owned_mutexes{};
};

// The calling thread's object (adopting a host thread on first use).
ThreadObj& current_thread();
std::shared_ptr<ThreadObj> current_thread_ref();
// Makes the calling thread the given kernel thread (system and DPC threads).
void bind_current_thread(std::shared_ptr<ThreadObj> t);
// Runs the exit of a kernel thread: abandons its mutexes, signals it.
void thread_exited(ThreadObj& t);
// Resets the calling thread's IRQL and spin-lock count (boot of a machine).
void reset_current_cpu();

// The dispatcher lock: guards every dispatcher object and wait.
std::mutex& dispatcher_lock();
// Marks a KEVENT whose KeSetEvent goes to a program's event (thread.cpp).
constexpr UCHAR kProgramEventMark = 0x5A;
void set_program_event(PRKEVENT event);
// Under the dispatcher lock: the object became signalled; satisfy waiters.
void signal_object_locked(DISPATCHER_HEADER* h);
// Holds the dispatcher lock for signalling: the threads whose waits were
// satisfied under it are woken once it is released, so that none wakes
// only to block on the lock. (Outside a scope they are woken at once.)
class SignalScope {
public:
    SignalScope();
    ~SignalScope();
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;
    // Under the lock: wakes t at the scope's end; false when full.
    bool defer(ThreadObj& t);

private:
    static constexpr int kDeferred = 4;
    std::shared_ptr<ThreadObj> woken_[kDeferred];
    int count_ = 0;
};

// The machine-clock deadline of a Windows time-out (nullptr: none; 0: now;
// negative: relative 100 ns; positive: absolute system time).
int64_t deadline_of(const LARGE_INTEGER* timeout);

// The timer queue as a clock alarm source.
void timers_start();
void timers_stop();

// DPC thread.
void dpc_start();
void dpc_stop();

void clear_crash();

// Pool (pool.cpp); pool_reset also resets the timer resolution.
void pool_reset();
std::string pool_leak_report();
// Frees every live allocation; returns how many there were.
size_t pool_release_all();

// System threads (thread.cpp): waits a short real time for the running
// ones; returns how many are still running.
size_t wait_system_threads();

}  // namespace kernel
