// The buffer-switch thread: it sends the client's init request from its
// own thread and then keeps three reads pending that the driver completes
// at every buffer switch; their completion routine runs on this thread and
// hands each message to the owner's handler.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "asiosdk/asio.h"
#include <windows.h>
#include "records.h"

struct OVERLAPPED;

namespace dvasio {

constexpr DWORD kThreadNoAnswer = 31;  // ERROR_GEN_FAILURE
constexpr DWORD kInitAnswerMs = 1000;
constexpr unsigned kPendingReads = 3;
// Host code runs on the thread: give it a full stack.
constexpr SIZE_T kBufferSwitchStack = 1u << 20;

// Receives the messages of one object's reads, on the thread.
class BufferSwitchSink {
public:
    virtual void OnBufferSwitch(const ASIO_SWITCH_MSG& message) = 0;
    // A read the driver ended with an error (not a cancel of the thread's
    // own): the read is not issued again.
    virtual void OnReadFailed(DWORD error) = 0;

protected:
    ~BufferSwitchSink() = default;
};

struct ThreadBlock;

// One object's thread. Start sends the init request; Shutdown ends the
// thread after cancelling its reads and freeing their records.
class BufferSwitchThread {
public:
    BufferSwitchThread() = default;
    ~BufferSwitchThread() { Shutdown(); }
    BufferSwitchThread(const BufferSwitchThread&) = delete;
    BufferSwitchThread& operator=(const BufferSwitchThread&) = delete;

    // The driver's answer to the init request (0: the thread now runs with
    // its reads pending), or 31 when the thread did not answer in time; an
    // answer that comes later is undone (its client exits) by the thread.
    DWORD Start(HANDLE device, const std::vector<uint8_t>& request, BufferSwitchSink* sink);
    // Signals the thread and waits for its end (up to 5 s, then again).
    // True when the thread ended.
    bool Shutdown();
    bool Running() const { return block_ != nullptr; }
    HANDLE Thread() const;
    // The thread's id (0 without a thread): the thread of the host's callbacks.
    DWORD ThreadId() const;
    // Read records allocated and not yet freed, of this thread.
    unsigned OutstandingReads() const;

private:
    std::shared_ptr<ThreadBlock> block_;
};

// The completion routine of the pending reads (the init request's Callback).
void BufferSwitchCompletion(DWORD error, DWORD bytes, OVERLAPPED* overlapped);
// Nanoseconds the last completion's work took (callback and re-issue).
uint64_t LastCompletionDuration();
// Read records of the process allocated and not yet freed.
unsigned LiveReadRecords();

// Maps the driver's performance-counter nanoseconds onto the timeGetTime
// base of ASIO's system time with a moving average over 32 offsets.
class TimeCorrection {
public:
    explicit TimeCorrection(double ns_factor = 0) : ns_factor_(ns_factor) {}
    void SetFactor(double ns_factor) { ns_factor_ = ns_factor; }
    void Reset();
    // The corrected time (unchanged when the counter cannot be read).
    uint64_t Correct(uint64_t time_ns);
    unsigned Count() const { return count_; }

private:
    double ns_factor_;
    std::array<int64_t, 32> ring_{};
    unsigned count_ = 0;
    unsigned index_ = 0;
    int64_t sum_ = 0;
};

// The SDK's {high word, low word} order.
inline ASIOSamples SdkOrder(uint64_t v) {
    return ASIOSamples{static_cast<ULONG>(v >> 32), static_cast<ULONG>(v & 0xFFFFFFFFu)};
}
inline uint64_t FromSdkOrder(const ASIOSamples& s) { return (uint64_t{s.hi} << 32) | s.lo; }

// The process-wide table of live driver objects that an unhandled exception
// stops: 16 slots; a 17th object is not protected.
bool RegisterLiveObject(IASIO* object);
void UnregisterLiveObject(IASIO* object);
unsigned LiveObjectCount();

}  // namespace dvasio
