#include "kservice/sync.h"

#include <wdm.h>
#include "kservice/pooltags.h"

namespace {
LONG64 volatile g_Frequency = 0;  // counts per second, read at driver entry
}

PKMUTEX NewMutex() {
    auto* m = static_cast<PKMUTEX>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KMUTEX), TAG_THRP));
    if (m) KeInitializeMutex(m, 0);
    return m;
}

NTSTATUS WaitMutex(PKMUTEX mutex) {
    if (!mutex) return STATUS_SUCCESS;
    return KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr);
}

void DelayMs(ULONG ms) {
    if (KeGetCurrentIrql() > APC_LEVEL) {
        // Measured on the interrupt time, not the 15.6 ms tick count, so
        // the wait neither ends early nor runs a whole tick too long.
        const ULONGLONG end = KeQueryInterruptTime() + ULONGLONG{ms} * 10000;
        while (KeQueryInterruptTime() < end) KeStallExecutionProcessor(10);
        return;
    }
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void InitNowNs() {
    LARGE_INTEGER f;
    KeQueryPerformanceCounter(&f);
    InterlockedExchange64(&g_Frequency, f.QuadPart);
}

ULONGLONG NowNs() {
    if (!InterlockedCompareExchange64(&g_Frequency, 0, 0)) InitNowNs();
    const ULONGLONG c = static_cast<ULONGLONG>(KeQueryPerformanceCounter(nullptr).QuadPart);
    const ULONGLONG f = static_cast<ULONGLONG>(InterlockedCompareExchange64(&g_Frequency, 0, 0));
    return (c / f) * 1000000000ull + (c % f) * 1000000000ull / f;
}
