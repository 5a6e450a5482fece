// Clocks of the simulated PC, all read from the machine clock
// (machine/clock.h): real time in simhost, steppable virtual time in tests.
#pragma once

#include "base/types.h"

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;  // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

DWORD GetTickCount();
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
void GetSystemTimeAsFileTime(FILETIME* lpSystemTimeAsFileTime);
void GetSystemTime(SYSTEMTIME* lpSystemTime);
// System time plus the machine's UTC offset.
void GetLocalTime(SYSTEMTIME* lpSystemTime);
// Years 1601 to 30827; FALSE with ERROR_INVALID_PARAMETER outside.
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, SYSTEMTIME* lpSystemTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, FILETIME* lpFileTime);
