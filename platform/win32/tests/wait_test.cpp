// Single-thread behaviour of handles, events, mutexes and alertable waits.
#include <gtest/gtest.h>

#include <vector>

#include "win32/synch.h"
#include "win32/thread.h"

namespace {

struct Handles {
    std::vector<HANDLE> hs;
    HANDLE add(HANDLE h) {
        EXPECT_NE(h, nullptr);
        hs.push_back(h);
        return h;
    }
    ~Handles() {
        for (HANDLE h : hs) CloseHandle(h);
    }
};

TEST(Events, AutoResetAndManualWithWaitForMultiple) {
    struct Case {
        BOOL manual;
        DWORD second_wait;  // a second wait on the same event right after
    };
    for (const Case c : {Case{FALSE, WAIT_TIMEOUT}, Case{TRUE, WAIT_OBJECT_0}}) {
        Handles h;
        HANDLE quiet = h.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        HANDLE e = h.add(CreateEventW(nullptr, c.manual, FALSE, nullptr));
        HANDLE both[] = {quiet, e};
        EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
        ASSERT_TRUE(SetEvent(e));
        EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1) << c.manual;
        EXPECT_EQ(WaitForSingleObject(e, 0), c.second_wait) << c.manual;
        ResetEvent(e);
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    }
}

TEST(Events, WaitAnyReportsLowestSignalledIndex) {
    Handles h;
    HANDLE a = h.add(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HANDLE b = h.add(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HANDLE hs[] = {b, a};
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0);
    ResetEvent(b);
    EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
}

TEST(Events, WaitAllConsumesNothingUntilAllAreSignalled) {
    Handles h;
    HANDLE a = h.add(CreateEventW(nullptr, FALSE, TRUE, nullptr));
    HANDLE b = h.add(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    HANDLE ab[] = {a, b};
    EXPECT_EQ(WaitForMultipleObjects(2, ab, TRUE, 0), WAIT_TIMEOUT);
    SetEvent(b);
    EXPECT_EQ(WaitForMultipleObjects(2, ab, TRUE, 0), WAIT_OBJECT_0);
    // Both auto-reset events were consumed together.
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
}

TEST(Waits, BadArgumentsFailWithTheirError) {
    Handles h;
    HANDLE e = h.add(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    HANDLE twice[] = {e, e};
    HANDLE bogus = reinterpret_cast<HANDLE>(uintptr_t{0x12345678});
    struct Case {
        DWORD n;
        const HANDLE* hs;
        BOOL all;
        DWORD error;
    } cases[] = {
        {0, twice, FALSE, ERROR_INVALID_PARAMETER},
        {MAXIMUM_WAIT_OBJECTS + 1, twice, FALSE, ERROR_INVALID_PARAMETER},
        {2, twice, TRUE, ERROR_INVALID_PARAMETER},
        {1, &bogus, FALSE, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.n, c.hs, c.all, 0), WAIT_FAILED) << c.n;
        EXPECT_EQ(GetLastError(), c.error) << c.n;
    }
    // The same object twice is fine for wait-any.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(SetEvent(bogus));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Handles, CloseAndDuplicate) {
    const size_t before = win32::open_handle_count();
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    EXPECT_NE(dup, e);
    EXPECT_FALSE(CloseHandle(e));  // closed by the duplication
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(SetEvent(dup));
    EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);

    // A duplicate without the modify right cannot set the event.
    HANDLE waitonly = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), dup, GetCurrentProcess(), &waitonly, SYNCHRONIZE, FALSE, 0));
    EXPECT_FALSE(SetEvent(waitonly));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(WaitForSingleObject(waitonly, 0), WAIT_OBJECT_0);

    EXPECT_TRUE(CloseHandle(dup));
    EXPECT_TRUE(CloseHandle(waitonly));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));  // pseudo handles close as a no-op
    EXPECT_EQ(win32::open_handle_count(), before);
    EXPECT_GE(reinterpret_cast<uintptr_t>(dup), uintptr_t{0x40000000});
}

TEST(Mutexes, RecursionAndOwnership) {
    Handles h;
    HANDLE m = h.add(CreateMutexW(nullptr, TRUE, nullptr));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // owner re-enters
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));  // no longer owned
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

int g_apc_sum = 0;
void add_apc(ULONG_PTR v) { g_apc_sum += static_cast<int>(v); }

TEST(Apcs, RunOnlyInAlertableWaits) {
    g_apc_sum = 0;
    Handles h;
    HANDLE e = h.add(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(QueueUserAPC(add_apc, GetCurrentThread(), 2));
    ASSERT_TRUE(QueueUserAPC(add_apc, GetCurrentThread(), 5));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    EXPECT_EQ(SleepEx(0, FALSE), 0u);
    EXPECT_EQ(g_apc_sum, 0);
    // A signalled object satisfies the wait before the APCs are delivered.
    SetEvent(e);
    EXPECT_EQ(WaitForSingleObjectEx(e, 0, TRUE), WAIT_OBJECT_0);
    EXPECT_EQ(g_apc_sum, 0);
    ResetEvent(e);
    EXPECT_EQ(WaitForSingleObjectEx(e, INFINITE, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(g_apc_sum, 7);
    EXPECT_EQ(SleepEx(0, TRUE), 0u);  // the queue is empty now
}

}  // namespace
