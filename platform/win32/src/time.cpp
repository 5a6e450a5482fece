#include "win32/time.h"

#include "base/civil_date.h"
#include "base/winerror.h"
#include "machine/clock.h"
#include "win32/handle.h"

namespace {

constexpr int64_t kTicksPerMs = 10'000;
constexpr int64_t kTicksPerDay = 86'400LL * 1000 * kTicksPerMs;
// FILETIME of 30828-09-14, the first day Windows no longer converts.
constexpr int64_t kMaxFileTime = 0x7FFF35F4F06C7FFFLL;

// Days since 1601-01-01 of a civil date, and back.
constexpr int64_t kDays1601To1970 = 134774;
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) { return base::days_from_civil(y, m, d) + kDays1601To1970; }

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    const base::CivilDate c = base::civil_from_days(z - kDays1601To1970);
    y = c.year;
    m = c.month;
    d = c.day;
}

void to_system_time(int64_t ft, SYSTEMTIME* st) {
    const int64_t days = ft / kTicksPerDay;
    int64_t rem = (ft % kTicksPerDay) / kTicksPerMs;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    st->wMilliseconds = static_cast<WORD>(rem % 1000);
    rem /= 1000;
    st->wSecond = static_cast<WORD>(rem % 60);
    rem /= 60;
    st->wMinute = static_cast<WORD>(rem % 60);
    st->wHour = static_cast<WORD>(rem / 60);
}

}  // namespace

DWORD GetTickCount() { return static_cast<DWORD>(machine::clock().tick_count_ms()); }
ULONGLONG GetTickCount64() { return machine::clock().tick_count_ms(); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    lpPerformanceCount->QuadPart = machine::clock().performance_counter();
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    lpFrequency->QuadPart = machine::Clock::performance_frequency();
    return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
    const auto t = static_cast<uint64_t>(machine::clock().system_time());
    ft->dwLowDateTime = static_cast<DWORD>(t);
    ft->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

void GetSystemTime(SYSTEMTIME* st) { to_system_time(machine::clock().system_time(), st); }
void GetLocalTime(SYSTEMTIME* st) { to_system_time(machine::clock().local_time(), st); }

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    const int64_t t = static_cast<int64_t>((uint64_t{ft->dwHighDateTime} << 32) | ft->dwLowDateTime);
    if (t < 0 || t > kMaxFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    to_system_time(t, st);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const unsigned y = st->wYear, m = st->wMonth;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (y < 1601 || y > 30827 || m < 1 || m > 12 || st->wDay < 1 ||
        st->wDay > kDays[m - 1] + (m == 2 && leap ? 1 : 0) || st->wHour > 23 || st->wMinute > 59 ||
        st->wSecond > 59 || st->wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int64_t t = days_from_civil(y, m, st->wDay) * kTicksPerDay +
                      ((int64_t{st->wHour} * 60 + st->wMinute) * 60 + st->wSecond) * 1000 * kTicksPerMs +
                      int64_t{st->wMilliseconds} * kTicksPerMs;
    ft->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(t));
    ft->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) >> 32);
    return TRUE;
}
