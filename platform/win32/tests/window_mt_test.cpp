// Windows across threads: a message sent to another thread's window runs
// there while that thread takes messages and answers its sender; posts
// from several threads run each poster's messages in its order.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/winerror.h"
#include "win32/message.h"
#include "win32/thread.h"

namespace {

constexpr UINT WM_ADD = WM_USER + 1;       // returns wParam + lParam, notes the thread it ran on
constexpr UINT WM_SEND_BACK = WM_USER + 2;  // sends WM_ADD to the window in wParam
constexpr UINT WM_NOTE = WM_USER + 3;       // notes wParam (poster) and lParam (sequence)

std::mutex m;
std::vector<DWORD> ran_on;
std::vector<std::pair<WPARAM, LPARAM>> notes;
std::vector<std::pair<HWND, UINT>> session_log;

LRESULT worker_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case WM_ADD: {
        std::lock_guard g(m);
        ran_on.push_back(GetCurrentThreadId());
        return static_cast<LRESULT>(w) + l;
    }
    case WM_SEND_BACK:
        return SendMessageW(reinterpret_cast<HWND>(w), WM_ADD, 1, l) * 10;
    case WM_NOTE:
        notes.emplace_back(w, l);  // the window's thread only
        return 0;
    case WM_QUERYENDSESSION:
    case WM_ENDSESSION: {
        std::lock_guard g(m);
        session_log.emplace_back(h, msg);
        return TRUE;
    }
    default:
        return DefWindowProcW(h, msg, w, l);
    }
}

// A thread with a window of class "TWorker" that runs a message loop until WM_QUIT.
class Worker {
public:
    Worker() {
        std::promise<HWND> made;
        thread_ = std::thread([&] {
            id_ = GetCurrentThreadId();
            HWND h = CreateWindowExW(0, u"TWorker", u"worker", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
            made.set_value(h);
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        });
        hwnd_ = made.get_future().get();
    }
    ~Worker() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        PostThreadMessageW(id_, WM_QUIT, 0, 0);
        thread_.join();
    }
    HWND hwnd() const { return hwnd_; }
    DWORD id() const { return id_; }

private:
    std::thread thread_;
    DWORD id_ = 0;
    HWND hwnd_ = nullptr;
};

class WindowThreads : public testing::Test {
protected:
    static void SetUpTestSuite() {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = worker_proc;
        wc.lpszClassName = u"TWorker";
        RegisterClassExW(&wc);
    }
    void SetUp() override {
        ran_on.clear();
        notes.clear();
        session_log.clear();
    }
};

TEST_F(WindowThreads, SendRunsOnTheOwnersThreadAndReturnsItsResult) {
    Worker w;
    EXPECT_EQ(SendMessageW(w.hwnd(), WM_ADD, 40, 2), 42);
    ASSERT_EQ(ran_on.size(), 1u);
    EXPECT_EQ(ran_on[0], w.id());
    // The owner sends back to the sender's window while the sender waits:
    // the sender runs it inside its own SendMessageW.
    HWND mine = CreateWindowExW(0, u"TWorker", u"mine", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(SendMessageW(w.hwnd(), WM_SEND_BACK, reinterpret_cast<WPARAM>(mine), 6), 70);
    ASSERT_EQ(ran_on.size(), 2u);
    EXPECT_EQ(ran_on[1], GetCurrentThreadId());
    DestroyWindow(mine);
}

TEST_F(WindowThreads, SendsFromManyThreadsEachGetTheirOwnAnswer) {
    Worker w;
    std::vector<std::thread> senders;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                if (SendMessageW(w.hwnd(), WM_ADD, static_cast<WPARAM>(t * 1000), i) != t * 1000 + i) ++wrong;
        });
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(wrong, 0);
    for (DWORD id : ran_on) ASSERT_EQ(id, w.id());
}

TEST_F(WindowThreads, SendToAThreadThatEndsReturnsZero) {
    std::promise<HWND> made;
    std::promise<void> release;
    std::thread owner([&] {
        made.set_value(CreateWindowExW(0, u"TWorker", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr));
        release.get_future().wait();  // takes no message, then ends
    });
    HWND h = made.get_future().get();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.set_value();
    });
    EXPECT_EQ(SendMessageW(h, WM_ADD, 1, 2), 0);
    owner.join();
    releaser.join();
    EXPECT_FALSE(IsWindow(h));
    EXPECT_TRUE(ran_on.empty());
}

TEST_F(WindowThreads, PostsFromThreeThreadsArriveOnceEachInEachPostersOrder) {
    Worker w;
    constexpr int kEach = 10000 / 3 + 1;
    std::vector<std::thread> posters;
    for (WPARAM p = 0; p < 3; ++p)
        posters.emplace_back([&, p] {
            for (LPARAM i = 0; i < kEach; ++i) ASSERT_TRUE(PostMessageW(w.hwnd(), WM_NOTE, p, i));
        });
    for (auto& t : posters) t.join();
    w.stop();  // WM_QUIT comes after every message posted before it
    ASSERT_EQ(notes.size(), 3u * kEach);
    LPARAM next[3] = {0, 0, 0};
    for (const auto& [p, i] : notes) ASSERT_EQ(i, next[p]++) << "poster " << p;
}

TEST_F(WindowThreads, EndSessionQueriesEveryThreadsWindowsBeforeEnding) {
    Worker a;
    Worker b;
    EXPECT_TRUE(win32::deliver_end_session(ENDSESSION_LOGOFF, true));
    EXPECT_EQ(session_log, (std::vector<std::pair<HWND, UINT>>{{a.hwnd(), WM_QUERYENDSESSION},
                                                              {b.hwnd(), WM_QUERYENDSESSION},
                                                              {a.hwnd(), WM_ENDSESSION},
                                                              {b.hwnd(), WM_ENDSESSION}}));
}

TEST_F(WindowThreads, EndSessionPassesOverAThreadThatTakesNoMessages) {
    std::promise<HWND> made;
    std::promise<void> release;
    std::thread stuck([&] {
        made.set_value(CreateWindowExW(0, u"TWorker", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr));
        release.get_future().wait();
    });
    HWND h = made.get_future().get();
    Worker w;
    EXPECT_TRUE(win32::deliver_end_session(ENDSESSION_LOGOFF, false, 100));
    {
        std::lock_guard g(m);
        EXPECT_EQ(session_log, (std::vector<std::pair<HWND, UINT>>{{w.hwnd(), WM_QUERYENDSESSION},
                                                                  {w.hwnd(), WM_ENDSESSION}}));
    }
    release.set_value();
    stuck.join();
    EXPECT_FALSE(IsWindow(h));
}

}  // namespace
