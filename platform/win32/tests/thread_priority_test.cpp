// Timer periods, thread priorities and the unhandled-exception filter.
#include <gtest/gtest.h>

#include "machine/host_priority.h"
#include "win32/exception.h"
#include "win32/mmtimer.h"
#include "win32/synch.h"
#include "win32/thread.h"

namespace {

TEST(TimerPeriod, CapsAndBalancedRequests) {
    TIMECAPS caps{};
    EXPECT_EQ(timeGetDevCaps(nullptr, sizeof caps), TIMERR_STRUCT);
    EXPECT_EQ(timeGetDevCaps(&caps, sizeof caps - 1), TIMERR_STRUCT);
    ASSERT_EQ(timeGetDevCaps(&caps, sizeof caps), TIMERR_NOERROR);
    EXPECT_EQ(caps.wPeriodMin, 1u);
    EXPECT_GE(caps.wPeriodMax, caps.wPeriodMin);

    const unsigned before = win32::timer_period_requests();
    EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
    EXPECT_EQ(timeBeginPeriod(caps.wPeriodMax + 1), TIMERR_NOCANDO);
    EXPECT_EQ(timeEndPeriod(caps.wPeriodMin), TIMERR_NOCANDO) << "no request to end";
    ASSERT_EQ(timeBeginPeriod(caps.wPeriodMin), TIMERR_NOERROR);
    ASSERT_EQ(timeBeginPeriod(caps.wPeriodMin), TIMERR_NOERROR);
    EXPECT_EQ(win32::timer_period_requests(), before + 2);
    EXPECT_EQ(timeEndPeriod(5), TIMERR_NOCANDO) << "a period never begun";
    EXPECT_EQ(timeEndPeriod(caps.wPeriodMin), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(caps.wPeriodMin), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(caps.wPeriodMin), TIMERR_NOCANDO);
    EXPECT_EQ(win32::timer_period_requests(), before);
}

DWORD wait_for_event(LPVOID event) { return WaitForSingleObject(static_cast<HANDLE>(event), INFINITE); }

TEST(ThreadPriority, KeptPerThreadAndChecked) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 1 << 20, wait_for_event, event, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
    for (int p : {THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_IDLE, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_HIGHEST}) {
        EXPECT_TRUE(SetThreadPriority(thread, p));
        EXPECT_EQ(GetThreadPriority(thread), p);
    }
    SetLastError(0);
    EXPECT_FALSE(SetThreadPriority(thread, 7));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_HIGHEST) << "a refused priority changes nothing";
    EXPECT_EQ(GetThreadPriority(event), THREAD_PRIORITY_ERROR_RETURN);
    EXPECT_FALSE(SetThreadPriority(event, THREAD_PRIORITY_NORMAL));
    ResumeThread(thread);
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(event);
}

DWORD report_host_setting(LPVOID out) {
    *static_cast<machine::priority::Setting*>(out) = machine::priority::read(machine::priority::current_tid());
    return 0;
}

// The priority reaches the host's scheduler, also when set before the
// thread first ran: time-critical above normal work, idle below it.
TEST(ThreadPriority, TakesEffectOnTheHostScheduler) {
    namespace prio = machine::priority;
    if (!prio::realtime_allowed()) GTEST_SKIP() << "the host allows no real-time class here";
    const struct {
        int priority, level;
    } cases[] = {{THREAD_PRIORITY_TIME_CRITICAL, prio::kLevelTimeCritical},
                 {THREAD_PRIORITY_IDLE, prio::kLevelIdle},
                 {THREAD_PRIORITY_LOWEST, prio::kLevelNormal - 2}};
    for (const auto& c : cases) {
        prio::Setting seen{-1, -1, -1};
        HANDLE thread = CreateThread(nullptr, 0, report_host_setting, &seen, CREATE_SUSPENDED, nullptr);
        ASSERT_NE(thread, nullptr);
        ASSERT_TRUE(SetThreadPriority(thread, c.priority));
        ResumeThread(thread);
        ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
        CloseHandle(thread);
        EXPECT_EQ(seen, prio::for_level(c.level)) << c.priority;
    }
    EXPECT_TRUE(prio::for_level(prio::kLevelTimeCritical).realtime());
}

int g_first_calls = 0;
LONG first_filter(EXCEPTION_POINTERS*) {
    ++g_first_calls;
    return EXCEPTION_EXECUTE_HANDLER;
}
LONG second_filter(EXCEPTION_POINTERS* info) { return info ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH; }

TEST(UnhandledExceptionFilter, InstalledFilterRunsAndIsReplaced) {
    LPTOP_LEVEL_EXCEPTION_FILTER old = SetUnhandledExceptionFilter(nullptr);
    EXCEPTION_RECORD record{0xC0000005, 0, nullptr, nullptr};
    EXCEPTION_POINTERS info{&record, nullptr};
    EXPECT_EQ(UnhandledExceptionFilter(&info), EXCEPTION_CONTINUE_SEARCH) << "no filter";
    EXPECT_EQ(SetUnhandledExceptionFilter(first_filter), nullptr);
    g_first_calls = 0;
    EXPECT_EQ(UnhandledExceptionFilter(&info), EXCEPTION_EXECUTE_HANDLER);
    EXPECT_EQ(g_first_calls, 1);
    EXPECT_EQ(SetUnhandledExceptionFilter(second_filter), first_filter);
    EXPECT_EQ(UnhandledExceptionFilter(&info), EXCEPTION_CONTINUE_EXECUTION);
    EXPECT_EQ(g_first_calls, 1) << "the replaced filter is not called";
    EXPECT_EQ(SetUnhandledExceptionFilter(old), second_filter);
}

}  // namespace
