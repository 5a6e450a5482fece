// Threads: CreateThread, thread handles (waitable: signalled when the
// thread has ended), exit codes and thread ids.
//
// Any host thread (the main thread, a std::thread) is a Windows thread here
// too: it gets an id and a ThreadState on first use, and GetCurrentThread()
// duplicates into a handle of it. Thread ids are multiples of 4, unique in
// the process.
#pragma once

#include <memory>

#include "win32/wait.h"

constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpThreadParameter);

namespace win32 {

class Thread : public NotificationObject {
public:
    const char* type_name() const override { return "Thread"; }
    DWORD id() const { return id_; }
    // STILL_ACTIVE until the thread ended.
    DWORD exit_code() const;
    std::shared_ptr<ThreadState> state() const;

private:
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
