// Windows of one session across processes on a running simhost: programs
// (this binary's DISABLED_ tests, run as children in the console session)
// find each other's hidden windows, post and send to them through the
// host, and are told of a logoff before they are ended.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "simhost_process.h"
#include "test_child.h"
#include "win32/message.h"
#include "win32/psapi.h"
#include "win32/thread.h"
#include "base/build_paths.h"

namespace {

// Runs child programs against one simhost and judges them by the lines they print. The DISABLED_
// tests are the children's bodies: an owner that counts messages, a poster, a window that waits
// for the logoff, a window that changes and a watcher. The WindowRelayMachine tests start the
// host, spawn these children, wait for their "ready" lines before the next step, and compare the
// printed values afterwards. The owner's state is global, because its window procedure reports
// into it. Messages carry the poster's number and a running index, so a lost, doubled or reordered
// one shows up as an error or a short count.
constexpr char16_t kClass[] = u"ZxRelayTarget";
constexpr char16_t kCaption[] = u"relay target";
constexpr char16_t kEndClass[] = u"ZxRelayEndSession";
constexpr DWORD kConsoleSession = 1;  // the machine's first console session
constexpr int kPerPoster = 2500;      // four posters: 10,000 messages
constexpr int kPosters = 4;           // 1..3 threads of the owner, 4 another process
constexpr UINT kCounted = WM_APP + 1;
constexpr UINT kPointer = WM_APP + 2;
constexpr UINT kAdd = WM_APP + 3;

// Keeps the children's bodies from running in a plain run that includes disabled tests, and the
// machine tests from starting a host inside a child.
bool is_child() { return std::getenv("ZX_TEST_CHILD") != nullptr; }

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Standard output is a pipe here and so fully buffered. Without the flush a parent in
    // wait_line would not see "ready" until the child ended.
    std::fflush(stdout);
}

std::string hex(uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%" PRIx64, v);
    return b;
}

ATOM register_class(const char16_t* name, WNDPROC proc) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = name;
    return RegisterClassExW(&wc);
}

int run_loop() {
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    return static_cast<int>(m.wParam);
}

// ---------------------------------------------------------------- the owner

struct OwnerState {
    // Set before the window is created, since owner_procedure compares the running thread with it.
    DWORD gui_thread = 0;
    // For each poster, the index expected next, which is also the count that arrived in order.
    // Posters are numbered from 1, so element 0 stays unused.
    int next[kPosters + 1] = {};
    int errors = 0;
    bool close_asked = false;
};
OwnerState g_owner;

bool all_arrived() {
    for (int p = 1; p <= kPosters; ++p)
        if (g_owner.next[p] != kPerPoster) return false;
    return true;
}

// Prints the totals before DestroyWindow, whose WM_DESTROY posts the quit message that ends
// run_loop with code 0.
void report_and_destroy(HWND h) {
    for (int p = 1; p <= kPosters; ++p)
        say("poster " + std::to_string(p) + " " + std::to_string(g_owner.next[p]));
    say("errors " + std::to_string(g_owner.errors));
    DestroyWindow(h);
}

// Runs on the thread that created the window, for posted and sent messages alike; on_gui checks
// just that and feeds the error count and the "yes" or "no" lines.
LRESULT owner_procedure(HWND h, UINT msg, WPARAM w, LPARAM l) {
    const bool on_gui = GetCurrentThreadId() == g_owner.gui_thread;
    switch (msg) {
    case kCounted: {
        // wParam is the poster, lParam its index. If index 7 were lost, 8 would meet an expected
        // 7, count as an error and leave the count at 7; all_arrived would then stay false and the
        // parent's wait_exit would run out.
        const int p = static_cast<int>(w);
        // Once each, in each poster's order: every message is the one expected next.
        if (p < 1 || p > kPosters || l != g_owner.next[p] || !on_gui)
            ++g_owner.errors;
        else
            ++g_owner.next[p];
        // The close request comes from the other process and can arrive while this process's
        // threads still post, so the last counted message may be the one that finishes the window.
        if (g_owner.close_asked && all_arrived()) report_and_destroy(h);
        return 0;
    }
    case kPointer:
        say("number " + hex(static_cast<uint64_t>(l)));
        return 0;
    case kAdd:
        say(std::string("sent here on the gui thread ") + (on_gui ? "yes" : "no"));
        return static_cast<LRESULT>(w + l);
    case WM_CLOSE:
        say(std::string("close on the gui thread ") + (on_gui ? "yes" : "no"));
        // Remembered instead of passed to DefWindowProcW, which would destroy the window at once
        // and lose the messages still on their way.
        g_owner.close_asked = true;
        if (all_arrived()) report_and_destroy(h);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(h, msg, w, l);
    }
}

std::atomic<DWORD> g_worker_thread{0};

LRESULT worker_procedure(HWND h, UINT msg, WPARAM w, LPARAM l) {
    // Multiplies where the owner's window adds, so 6 and 7 give 42 from this procedure alone. A
    // call on the wrong thread gives -1.
    if (msg == kAdd) return GetCurrentThreadId() == g_worker_thread ? static_cast<LRESULT>(w * l) : -1;
    if (msg == WM_CLOSE) {
        DestroyWindow(h);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, msg, w, l);
}

TEST(WindowRelay, DISABLED_Owner) {
    if (!is_child()) GTEST_SKIP();
    win32::processes::add_self(kConsoleSession, u"C:\\relay\\owner.exe");
    g_owner.gui_thread = GetCurrentThreadId();
    ASSERT_TRUE(register_class(kClass, owner_procedure));
    HWND target = CreateWindowExW(0, kClass, kCaption, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(target, nullptr);

    // SendMessageW to a window of another thread of this process runs there.
    ASSERT_TRUE(register_class(u"ZxRelayWorker", worker_procedure));
    // Atomic because the worker writes it while the main thread polls it; the send below must not
    // start before the window exists.
    std::atomic<HWND> worker_window{nullptr};
    std::thread worker([&] {
        // Stored before the window handle is published, so the procedure finds the right id when
        // the first send arrives.
        g_worker_thread = GetCurrentThreadId();
        worker_window = CreateWindowExW(0, u"ZxRelayWorker", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        run_loop();
    });
    while (!worker_window) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    say("same process send " + std::to_string(SendMessageW(worker_window, kAdd, 6, 7)));
    // Posted rather than destroyed from here: a window can be destroyed only by the thread that
    // created it. The procedure then quits the worker's loop, which lets join return.
    PostMessageW(worker_window, WM_CLOSE, 0, 0);
    worker.join();

    // Said once the target exists, so a poster started after this line finds it with FindWindowW.
    say("ready");
    // Three threads of this process post while the other process does.
    std::vector<std::thread> posters;
    // Takes the numbers 1 to 3 and leaves 4, kPosters, to the other process. Both captures are
    // copies, as p changes while the threads run.
    for (int p = 1; p <= 3; ++p)
        posters.emplace_back([target, p] {
            // A refused post aborts the whole child, since the window would otherwise wait for an
            // index that was not queued.
            for (int i = 0; i < kPerPoster; ++i)
                if (!PostMessageW(target, kCounted, static_cast<WPARAM>(p), i)) std::abort();
        });
    const int code = run_loop();
    for (auto& t : posters) t.join();
    say("owner done");
    EXPECT_EQ(code, 0);
}

// ---------------------------------------------------------------- the other program

TEST(WindowRelay, DISABLED_Poster) {
    if (!is_child()) GTEST_SKIP();
    win32::processes::add_self(kConsoleSession, u"C:\\relay\\poster.exe");
    HWND target = FindWindowW(kClass, kCaption);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(FindWindowW(u"zxrelaytarget", nullptr), target) << "class names compare without case";
    EXPECT_EQ(FindWindowW(kClass, u"another caption"), nullptr);

    char16_t cls[64] = {}, text[64] = {};
    // The counts leave out the terminator: "ZxRelayTarget" has 13 characters and "relay target"
    // 12.
    EXPECT_EQ(GetClassNameW(target, cls, 64), 13);
    EXPECT_EQ(std::u16string(cls), kClass);
    EXPECT_EQ(GetWindowTextW(target, text, 64), 12);
    EXPECT_EQ(std::u16string(text), kCaption);
    EXPECT_TRUE(IsWindow(target));
    EXPECT_FALSE(IsWindowVisible(target));
    DWORD pid = 0;
    EXPECT_NE(GetWindowThreadProcessId(target, &pid), 0u);
    // The parent compares this with the pid it got when it spawned the owner, so the window's
    // process id has to be the real one.
    say("owner pid " + std::to_string(pid));

    // A system message whose lParam is a pointer does not cross.
    EXPECT_FALSE(PostMessageW(target, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"posted")));
    EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY);
    EXPECT_EQ(SendMessageW(target, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"sent")), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // Still 12 characters: neither "posted" (6) nor "sent" (4) replaced the caption.
    EXPECT_EQ(GetWindowTextW(target, text, 64), 12);

    for (int i = 0; i < kPerPoster; ++i) ASSERT_TRUE(PostMessageW(target, kCounted, kPosters, i));
    int local = 0;
    // An address that means something in this process alone. Under a WM_APP message it is a plain
    // number, so it crosses where WM_SETTEXT was refused.
    const LPARAM pointer = reinterpret_cast<LPARAM>(&local);
    ASSERT_TRUE(PostMessageW(target, kPointer, 0, pointer));
    say("pointer " + hex(static_cast<uint64_t>(pointer)));
    // Waits for the owner's answer, 40 + 2 = 42, computed in the other process.
    say("cross process send " + std::to_string(SendMessageW(target, kAdd, 40, 2)));
    // Posted last, so that this poster's 2500 counted messages stand ahead of it in the owner's
    // queue.
    ASSERT_TRUE(PostMessageW(target, WM_CLOSE, 0, 0));
    say("poster done");
}

// ---------------------------------------------------------------- logoff

LRESULT end_procedure(HWND h, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case WM_QUERYENDSESSION:
        say("query " + hex(static_cast<uint64_t>(l)));
        // TRUE agrees to the end of the session; FALSE would object to it.
        return TRUE;
    case WM_ENDSESSION:
        // wParam 1 says that the session really ends. The lParam 0x80000000 is ENDSESSION_LOGOFF,
        // printed by both handlers so that the parent can compare them.
        say("end " + std::to_string(w) + " " + hex(static_cast<uint64_t>(l)));
        return 0;
    default:
        return DefWindowProcW(h, msg, w, l);
    }
}

TEST(WindowRelay, DISABLED_EndSession) {
    if (!is_child()) GTEST_SKIP();
    win32::processes::add_self(kConsoleSession, u"C:\\relay\\ending.exe");
    ASSERT_TRUE(register_class(kEndClass, end_procedure));
    ASSERT_NE(CreateWindowExW(0, kEndClass, u"ends with the session", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    say("ready");
    // Nothing here posts a quit message, so the child stays in the loop until the logoff or its
    // parent ends it.
    run_loop();
}

// ---------------------------------------------------------------- changes and ends

constexpr char16_t kChangeClass[] = u"ZxRelayChanging";

// A hidden window that changes its caption and shows itself when told.
TEST(WindowRelay, DISABLED_Changer) {
    if (!is_child()) GTEST_SKIP();
    win32::processes::add_self(kConsoleSession, u"C:\\relay\\changer.exe");
    HWND h = CreateWindowExW(0, kChangeClass, u"before", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line != "change") continue;
        SetWindowTextW(h, u"after");
        ShowWindow(h, SW_SHOW);
        // Said after both calls returned, so the parent lets the watcher look only when caption
        // and visibility have changed.
        say("changed");
    }
}

// Answers "look" with what the session's table shows of the changing
// window, and "wait gone" once it is gone (at most 10 s).
TEST(WindowRelay, DISABLED_Look) {
    if (!is_child()) GTEST_SKIP();
    win32::processes::add_self(kConsoleSession, u"C:\\relay\\look.exe");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "look") {
            // Looked up by class alone, because the caption is what changes.
            HWND h = FindWindowW(kChangeClass, nullptr);
            char16_t text[32] = {};
            GetWindowTextW(h, text, 32);
            say(h ? "found " + std::string(text, text + std::char_traits<char16_t>::length(text)) +
                        (IsWindowVisible(h) ? " visible" : " hidden")
                  : "found nothing");
        } else if (line == "wait gone") {
            // Polls, since the host may take a moment to drop a dead program's windows. The 10 s
            // stay below the 30 s that the parent's wait_line allows.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (FindWindowW(kChangeClass, nullptr) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            say(FindWindowW(kChangeClass, nullptr) ? "still there" : "gone");
        }
    }
}

// ---------------------------------------------------------------- the machine

class WindowRelayMachine : public ::testing::Test {
protected:
    void SetUp() override {
        if (is_child()) GTEST_SKIP();
        // Process id and clock reading together give parallel runs and successive tests a
        // directory of their own.
        root_ = std::filesystem::temp_directory_path() /
                ("window-relay-" + std::to_string(getpid()) + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(root_);
        host_ = std::make_unique<Simhost>(root_, std::vector<std::string>{});
        ASSERT_TRUE(host_->wait_for("serving")) << host_->output();
    }
    void TearDown() override {
        if (host_) {
            EXPECT_EQ(host_->stop(), 0) << "simhost did not stop cleanly:\n" << host_->output();
        }
        host_.reset();
        std::error_code ec;
        // Empty when SetUp skipped, as TearDown runs even then. The error code keeps a failed
        // removal from throwing.
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    // The value printed after prefix on a line of out ("" for none).
    static std::string value(const std::string& out, const std::string& prefix) {
        // The newline put before both strings makes the prefix match at the start of a line only.
        // It also shifts the text by one, so the position found is the line's start in out itself:
        // for "errors 0" it is 0, the value starts at 7 and "0" is returned.
        const auto at = ("\n" + out).find("\n" + prefix + " ");
        if (at == std::string::npos) return "";
        const auto start = at + prefix.size() + 1;
        return out.substr(start, out.find('\n', start) - start);
    }

    std::filesystem::path root_;
    std::unique_ptr<Simhost> host_;
};

TEST_F(WindowRelayMachine, AnotherProgramFindsPostsAndSendsToAHiddenWindow) {
    testchild::Child owner("WindowRelay.DISABLED_Owner", root_);
    // Kept now, because wait_exit sets the child's pid to -1.
    const pid_t owner_pid = owner.pid();
    ASSERT_TRUE(owner.wait_line("ready")) << owner.output();
    EXPECT_EQ(value(owner.output(), "same process send"), "42");

    testchild::Child poster("WindowRelay.DISABLED_Poster", root_);
    // The poster is awaited first, for its WM_CLOSE is what allows the owner to finish.
    EXPECT_EQ(poster.wait_exit(), 0) << poster.output();
    EXPECT_EQ(owner.wait_exit(), 0) << owner.output();
    const std::string& out = owner.output();

    EXPECT_EQ(value(poster.output(), "owner pid"), std::to_string(owner_pid));
    EXPECT_EQ(value(out, "close on the gui thread"), "yes");
    EXPECT_EQ(value(out, "sent here on the gui thread"), "yes");
    EXPECT_EQ(value(poster.output(), "cross process send"), "42");
    for (int p = 1; p <= kPosters; ++p) EXPECT_EQ(value(out, "poster " + std::to_string(p)), std::to_string(kPerPoster));
    EXPECT_EQ(value(out, "errors"), "0");
    // The pointer arrived as the number the other program posted.
    EXPECT_NE(value(poster.output(), "pointer"), "");
    EXPECT_EQ(value(out, "number"), value(poster.output(), "pointer"));
}

TEST_F(WindowRelayMachine, OthersSeeCaptionAndVisibilityChangesAndTheWindowsOfAProgramThatDied) {
    testchild::Child changer("WindowRelay.DISABLED_Changer", root_);
    ASSERT_TRUE(changer.wait_line("ready")) << changer.output();
    testchild::Child look("WindowRelay.DISABLED_Look", root_);
    // wait_line searches everything printed so far, so the two looks must expect different lines;
    // an equal one would match the earlier answer.
    look.send_line("look");
    ASSERT_TRUE(look.wait_line("found before hidden")) << look.output();
    changer.send_line("change");
    ASSERT_TRUE(changer.wait_line("changed")) << changer.output();
    look.send_line("look");
    ASSERT_TRUE(look.wait_line("found after visible")) << look.output();
    // Its process connection ends with it: so do its windows.
    changer.kill_now();
    look.send_line("wait gone");
    EXPECT_TRUE(look.wait_line("gone")) << look.output();
}

TEST_F(WindowRelayMachine, LogoffAsksEveryProgramThenEndsThem) {
    testchild::Child first("WindowRelay.DISABLED_EndSession", root_);
    testchild::Child second("WindowRelay.DISABLED_EndSession", root_);
    // Both windows must exist before the logoff, or a program could be ended without having been
    // asked.
    ASSERT_TRUE(first.wait_line("ready")) << first.output();
    ASSERT_TRUE(second.wait_line("ready")) << second.output();
    // Tells simctl which machine to address; the children got the same root from Child.
    setenv("ZX8_MACHINE", root_.c_str(), 1);
    std::string out;
    EXPECT_EQ(testprog::run({base::build_path("SIMCTL_PATH"), "logoff"}, &out), 0) << out;
    for (testchild::Child* c : {&first, &second}) {
        // The exit code is left unchecked, as a program that was killed gives -1 like a timeout.
        // The pid tells them apart: it becomes -1 once the child was reaped.
        c->wait_exit();
        EXPECT_EQ(c->pid(), -1) << "still running";
        const std::string& o = c->output();
        const auto query = o.find("query 0x80000000\n");
        const auto end = o.find("end 1 0x80000000\n");
        ASSERT_NE(query, std::string::npos) << o;
        ASSERT_NE(end, std::string::npos) << o;
        EXPECT_LT(query, end);
    }
}

}  // namespace
