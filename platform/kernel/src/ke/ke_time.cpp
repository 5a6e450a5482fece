// The kernel's clocks, read from the machine clock.
#include "kernel/ke.h"
#include "machine/clock.h"

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    if (PerformanceFrequency) PerformanceFrequency->QuadPart = machine::Clock::performance_frequency();
    LARGE_INTEGER c;
    c.QuadPart = machine::clock().performance_counter();
    return c;
}

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = machine::clock().system_time(); }

void KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = machine::clock().system_time(); }

void KeQueryTickCount(PLARGE_INTEGER TickCount) {
    TickCount->QuadPart = static_cast<LONGLONG>(machine::clock().tick_count());
}

ULONG KeQueryTimeIncrement() { return machine::Clock::tick_increment(); }

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(machine::clock().interrupt_time()); }

ULONGLONG KeQueryUnbiasedInterruptTime() { return static_cast<ULONGLONG>(machine::clock().interrupt_time()); }
