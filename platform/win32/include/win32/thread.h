// Threads: CreateThread, thread handles (waitable: signalled when the
// thread has ended), exit codes and thread ids.
//
// Any host thread (the main thread, a std::thread) is a Windows thread here
// too: it gets an id and a ThreadState on first use, and GetCurrentThread()
// duplicates into a handle of it. Thread ids are multiples of 4, unique in
// the process.
#pragma once

#include <atomic>
#include <memory>

#include "win32/wait.h"

constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;
// Thread priorities. The simulated PC schedules every thread alike; the
// priority is kept for the thread and read back.
constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpThreadParameter);

namespace win32 {

class Thread : public NotificationObject {
public:
    const char* type_name() const override { return "Thread"; }
    DWORD id() const { return id_; }
    // STILL_ACTIVE until the thread ended.
    DWORD exit_code() const;
    std::shared_ptr<ThreadState> state() const;
    int priority() const { return priority_.load(); }
    void set_priority(int p) { priority_.store(p); }

private:
    std::atomic<int> priority_{0};
    friend struct ThreadCore;
    DWORD id_ = 0;
    DWORD exit_code_ = STILL_ACTIVE;       // wait_lock()
    std::weak_ptr<ThreadState> state_;      // wait_lock()
    DWORD suspend_count_ = 0;               // wait_lock()
};

// The calling thread's object (made on first use).
std::shared_ptr<Thread> current_thread_object();

}  // namespace win32

// dwStackSize is ignored; CREATE_SUSPENDED holds the thread until
// ResumeThread. Other flags: ERROR_INVALID_PARAMETER.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);
// The previous suspend count; (DWORD)-1 on failure.
DWORD ResumeThread(HANDLE hThread);
DWORD GetCurrentThreadId();
DWORD GetThreadId(HANDLE Thread);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// One of the THREAD_PRIORITY values; others: ERROR_INVALID_PARAMETER.
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
// THREAD_PRIORITY_ERROR_RETURN for a handle that is not a thread.
int GetThreadPriority(HANDLE hThread);
