// The GUI thread's message queue inside its Qt event loop: messages from
// other threads run on the GUI thread in each poster's order, also while a
// handler runs a nested loop or pumps with process_messages, sends answer
// their sender, WM_CLOSE and WM_QUIT do what they do on Windows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "ui/application.h"
#include "ui/form_window.h"
#include "ui/message_loop.h"
#include "win32/message.h"
#include "win32/thread.h"

namespace {

constexpr UINT WM_NOTE = WM_USER + 0x77;  // wParam: poster, lParam: sequence
constexpr UINT WM_ADD = WM_USER + 1;
constexpr UINT WM_NESTED = WM_USER + 2;   // runs a nested loop until WM_NOTE(9, 0) ran
constexpr UINT WM_PUMP = WM_USER + 3;     // pumps with process_messages

struct Log {
    std::vector<std::pair<WPARAM, LPARAM>> notes;
    std::vector<UINT> order;
    bool off_gui_thread = false;
    QEventLoop* nested = nullptr;
};
Log* log_ = nullptr;

LRESULT proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (!ui::on_gui_thread()) log_->off_gui_thread = true;
    switch (msg) {
    case WM_NOTE:
        log_->notes.emplace_back(w, l);
        log_->order.push_back(msg);
        if (w == 9 && log_->nested) log_->nested->quit();
        return 0;
    case WM_ADD:
        return static_cast<LRESULT>(w) + l;
    case WM_NESTED: {
        log_->order.push_back(msg);
        QEventLoop loop;
        log_->nested = &loop;
        loop.exec();
        log_->nested = nullptr;
        log_->order.push_back(msg);
        return 0;
    }
    case WM_PUMP:
        log_->order.push_back(msg);
        ui::process_messages();
        log_->order.push_back(msg);
        return 0;
    case WM_DESTROY:
        log_->order.push_back(msg);
        return 0;
    default:
        return DefWindowProcW(h, msg, w, l);
    }
}

class MessageLoop : public testing::Test {
protected:
    void SetUp() override {
        ui::application();
        log_ = &log;
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = proc;
        wc.lpszClassName = u"TGuiWindow";
        RegisterClassExW(&wc);
        hwnd = CreateWindowExW(0, u"TGuiWindow", u"gui", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(hwnd, nullptr);
        ui::attach_message_queue();
    }
    void TearDown() override {
        ui::detach_message_queue();
        if (IsWindow(hwnd)) DestroyWindow(hwnd);
        log_ = nullptr;
    }
    // Runs the Qt loop until done() holds or ten seconds pass.
    static bool run_until(const std::function<bool()>& done) {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (done()) loop.quit();
        });
        poll.start(1);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        return done();
    }
    Log log;
    HWND hwnd = nullptr;
};

TEST_F(MessageLoop, PostsFromThreeThreadsRunOnTheGuiThreadOnceEachInOrder) {
    constexpr LPARAM kEach = 10000 / 3 + 1;
    std::vector<std::thread> posters;
    for (WPARAM p = 0; p < 3; ++p)
        posters.emplace_back([this, p] {
            for (LPARAM i = 0; i < kEach; ++i) PostMessageW(hwnd, WM_NOTE, p, i);
        });
    EXPECT_TRUE(run_until([&] { return log.notes.size() >= 3 * kEach; }));
    for (auto& t : posters) t.join();
    ui::process_messages();
    EXPECT_FALSE(log.off_gui_thread);
    ASSERT_EQ(log.notes.size(), static_cast<size_t>(3 * kEach));
    LPARAM next[3] = {0, 0, 0};
    for (const auto& [p, i] : log.notes) ASSERT_EQ(i, next[p]++) << "poster " << p;
}

TEST_F(MessageLoop, MessagesRunInsideANestedLoopAndUnderProcessMessages) {
    // Both are queued before the loop runs: the nested loop must not hold up
    // the message behind its own.
    PostMessageW(hwnd, WM_NESTED, 0, 0);
    PostMessageW(hwnd, WM_NOTE, 9, 0);
    EXPECT_TRUE(run_until([&] { return log.order.size() >= 3; }));
    EXPECT_EQ(log.order, (std::vector<UINT>{WM_NESTED, WM_NOTE, WM_NESTED}));

    log.order.clear();
    PostMessageW(hwnd, WM_PUMP, 0, 0);
    PostMessageW(hwnd, WM_NOTE, 1, 0);
    EXPECT_TRUE(run_until([&] { return log.order.size() >= 3; }));
    EXPECT_EQ(log.order, (std::vector<UINT>{WM_PUMP, WM_NOTE, WM_PUMP}));
}

TEST_F(MessageLoop, SendFromAnotherThreadRunsOnTheGuiThreadAndAnswers) {
    std::atomic<LRESULT> result{0};
    std::atomic<bool> done{false};
    std::thread sender([&] {
        result = SendMessageW(hwnd, WM_ADD, 40, 2);
        done = true;
    });
    EXPECT_TRUE(run_until([&] { return done.load(); }));
    sender.join();
    EXPECT_EQ(result, 42);
    EXPECT_FALSE(log.off_gui_thread);
}

TEST_F(MessageLoop, CloseFromAnotherThreadDestroysOnTheGuiThread) {
    std::thread([this] { PostMessageW(hwnd, WM_CLOSE, 0, 0); }).join();
    EXPECT_TRUE(run_until([&] { return !IsWindow(hwnd); }));
    EXPECT_EQ(log.order, std::vector<UINT>{WM_DESTROY});
    EXPECT_FALSE(log.off_gui_thread);

    // A form's handle: WM_CLOSE closes the form; the handle goes with it.
    auto* form = new QWidget;
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->setWindowTitle("Form");
    form->show();
    HWND fh = ui::form_handle(form);
    ASSERT_NE(fh, nullptr);
    EXPECT_EQ(FindWindowW(u"QWidget", u"Form"), fh);
    std::thread([fh] { PostMessageW(fh, WM_CLOSE, 0, 0); }).join();
    EXPECT_TRUE(run_until([&] { return !IsWindow(fh); }));
}

TEST_F(MessageLoop, AFormsHandleFollowsItsTitleAndVisibility) {
    QWidget form;
    form.setWindowTitle("Before");
    HWND fh = ui::form_handle(&form);
    ASSERT_NE(fh, nullptr);
    EXPECT_FALSE(IsWindowVisible(fh));
    form.show();
    EXPECT_TRUE(IsWindowVisible(fh));
    form.setWindowTitle("After");
    EXPECT_EQ(FindWindowW(u"QWidget", u"After"), fh);
    EXPECT_EQ(FindWindowW(u"QWidget", u"Before"), nullptr);
    form.hide();
    EXPECT_FALSE(IsWindowVisible(fh));
}

TEST_F(MessageLoop, QuitEndsTheLoopWithItsCode) {
    PostMessageW(hwnd, WM_NOTE, 0, 0);
    PostQuitMessage(3);
    EXPECT_EQ(QApplication::exec(), 3);
    EXPECT_EQ(log.notes.size(), 1u);  // the message before it ran first
}

}  // namespace
