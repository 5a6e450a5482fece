// Mutexes, delays and time stamps of the driver.
#pragma once

#include <wdm.h>

// A kernel mutex (recursive for its owner) from non-paged pool, tag
// "THRP"; nullptr when the pool has none. Freed with
// ExFreePoolWithTag(m, TAG_THRP) once no thread can wait on it.
PKMUTEX NewMutex();
// Waits for the mutex without a time-out; nothing for none. Released with
// KeReleaseMutex.
NTSTATUS WaitMutex(PKMUTEX mutex);

// Above APC_LEVEL: busy-waits (no sleep) until ms milliseconds have passed;
// otherwise sleeps for them (a relative kernel-mode wait).
void DelayMs(ULONG ms);

// A load of a word that other processors change with interlocked operations.
inline LONG LoadWord(const volatile LONG* word) { return __atomic_load_n(word, __ATOMIC_RELAXED); }
inline LONG LoadWordAcquire(const volatile LONG* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
// Decrements a count that never goes below 0, interlocked.
inline void DecrementToZero(volatile LONG* word) {
    for (LONG n = LoadWord(word); n > 0;) {
        const LONG seen = InterlockedCompareExchange(word, n - 1, n);
        if (seen == n) return;
        n = seen;
    }
}

// Reads the performance-counter frequency: once, at driver entry.
void InitNowNs();
// Nanoseconds of the performance counter c at frequency f:
// (c / f) x 10^9 + (c mod f) x 10^9 / f.
ULONGLONG NowNs();
