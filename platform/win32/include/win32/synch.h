// Events and unnamed mutexes.
#pragma once

#include <memory>

#include "win32/wait.h"

constexpr ACCESS_MASK MUTEX_MODIFY_STATE = 0x0001;
constexpr ACCESS_MASK MUTEX_ALL_ACCESS = 0x001F0001;

namespace win32 {

class Event : public Waitable {
public:
    explicit Event(bool manual_reset, bool initial_state) : manual_(manual_reset), signalled_(initial_state) {}
    const char* type_name() const override { return "Event"; }
    bool is_signalled(const ThreadState&) const override { return signalled_; }
    bool on_satisfied(ThreadState&) override;

    void set();
    void reset();
    // Releases the threads waiting now (manual: all that can be satisfied;
    // auto: one), then leaves the event reset.
    void pulse();
    bool manual_reset() const { return manual_; }
    // A device request in flight signals the event when it ends.
    void device_io_started();
    void device_io_ended();
    bool awaits_device_io() const override { return device_io_ > 0; }

private:
    const bool manual_;
    bool signalled_;      // wait_lock()
    int device_io_ = 0;   // wait_lock()
};

// A recursive mutex owned by a thread. A thread that ends while owning it
// abandons it: the next wait that takes it returns WAIT_ABANDONED.
class Mutex : public Waitable {
public:
    const char* type_name() const override { return "Mutex"; }
    bool is_signalled(const ThreadState& waiter) const override;
    bool on_satisfied(ThreadState& waiter) override;

    // false (ERROR_NOT_OWNER) when the caller does not own it.
    bool release();
    // With wait_lock() held: the owner ended.
    void abandon_locked();

private:
    DWORD owner_ = 0;   // thread id; 0 = free
    ULONG count_ = 0;   // recursion
    bool abandoned_ = false;
};

}  // namespace win32

// lpName must be null: names are not supported (ERROR_NOT_SUPPORTED).
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
BOOL PulseEvent(HANDLE hEvent);
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
BOOL ReleaseMutex(HANDLE hMutex);
