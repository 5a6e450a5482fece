// Host scheduling with Windows' meaning of thread priorities.
//
// Windows levels 1..31 map onto the host's scheduler: level 8 (a normal
// thread) is the host's normal class at nice 0; levels below it get a higher
// nice value (level 1, idle, nice 19), levels 9 and 10 a lower one; the levels above the
// normal class's range (11..31, reached by THREAD_PRIORITY_TIME_CRITICAL or
// a kernel raise) take the host's real-time round-robin class, so that they
// preempt every normal thread as they do on Windows. Above all of them run
// the bands of the machine itself: DPCs, then interrupts, then the device
// clock that raises them (first-in first-out real-time).
//
// Where the host refuses a real-time class or a lower nice value (an
// unprivileged process), the thread keeps its host scheduling, the Windows
// level is still kept by the caller, and one line on stderr says so once per
// process.
//
// Every thread put into a real-time class is watched: a thread that used
// kSpinBound of processor time without blocking once is moved back to the
// normal class (and reported), so that no spinning thread can hold a
// processor for good.
#pragma once

#include <chrono>
#include <cstdint>

namespace machine::priority {

inline constexpr int kLevelIdle = 1;
inline constexpr int kLevelNormal = 8;
inline constexpr int kLevelTimeCritical = 15;
inline constexpr int kLevelMax = 31;

// Above every thread level.
enum class Band { dpc, interrupt, device_clock };

// A host scheduling setting.
struct Setting {
    int policy = 0;       // SCHED_OTHER, SCHED_RR or SCHED_FIFO
    int rt_priority = 0;  // 1..99 in the real-time classes, else 0
    int nice = 0;         // in SCHED_OTHER
    bool operator==(const Setting&) const = default;
    bool realtime() const;
};

Setting for_level(int level);
Setting for_band(Band band);

// The calling thread's host id (gettid).
int current_tid();

// Applies a setting to a host thread (of any process on the host). False
// where the host refused it (reported once per process).
bool apply(int tid, const Setting& s);
inline bool apply_level(int tid, int level) { return apply(tid, for_level(level)); }
// The calling thread enters a band.
bool enter_band(Band band);

// What the host's scheduler holds for a thread now.
Setting read(int tid);

// Whether this process may use the real-time classes (probed once).
bool realtime_allowed();

// Processor time a real-time thread may use without blocking once.
inline constexpr std::chrono::milliseconds kSpinBound{200};
// Threads the watchdog has moved back to the normal class so far.
uint64_t demotions();

}  // namespace machine::priority
