// Control-panel processes in the user session of a running simhost. Two
// programs: the first shares Ctrl+Alt+F1 among its bindings through its
// distributor and gets the presses of simctl; the second takes the
// combination once the first has let it go, and loses it when it is
// killed. One program's notification-area icon, read back and clicked
// with simctl, and added while the shell starts after a logon.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "base/text.h"
#include "controlpanel/FrHotKey.h"
#include "controlpanel/HotkeyDistributor.h"
#include "controlpanel/taskbar.h"
#include "machine/hostchannel.h"
#include "program_run.h"
#include "simhost_process.h"
#include "support/HotkeySupport.h"
#include "test_child.h"
#include "ui/application.h"
#include "win32/atom.h"
#include "win32/hotkey.h"
#include "machine/clock.h"
#include "win32/keyboard.h"
#include "win32/psapi.h"
#include "win32/shellapi.h"
#include "win32/userhost.h"
#include "win32/wts.h"
#include "base/build_paths.h"

namespace {

constexpr UINT kCtrlAlt = MOD_CONTROL | MOD_ALT;
const std::wstring kCtrlAltF1 = L"Dravik Vantor I STRG+ALT+F1 [3:112]";

// simctl's exit code and output.
int simctl(const std::string& args, std::string* out = nullptr) {
    std::vector<std::string> argv{base::build_path("SIMCTL_PATH")};
    for (size_t at = 0; at < args.size();) {
        const size_t end = std::min(args.find(' ', at), args.size());
        argv.push_back(args.substr(at, end - at));
        at = end + 1;
    }
    return testprog::run(argv, out);
}

bool eventually(const std::function<bool()>& f, int ms = 5000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// How long after a logon the machine's shell starts.
constexpr int64_t kShellStartMs = 1500;

void Program() {
    ui::application();
    QGuiApplication::setApplicationDisplayName("Dravik Vantor I");
}

// This process as a program of the console session.
void JoinConsoleSession() {
    win32::processes::add_self(WTSGetActiveConsoleSessionId(), u"C:\\Program Files\\Tavrin\\TavrinZX8m.exe");
}

// The second program. "find": the first program's distributor window by its
// class and text, answered "found <process id>"; "post <id> <lparam>": a
// hotkey message to that window; "hold": binds Ctrl+Alt+F1 through a
// distributor of its own and says "held" (or the error's text).
TEST(CpSessionChild, DISABLED_Second) {
    if (!std::getenv("ZX_TEST_CHILD")) GTEST_SKIP() << "run by CpSession.TwoProcessesShareTheSession";
    JoinConsoleSession();
    Program();
    std::unique_ptr<TfrHotkeyDistributor> distributor;
    Receivers rx;
    HWND w = rx.window();
    HWND found = nullptr;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "find") {
            found = FindWindowW(u"TfrHotkeyDistributor", u"frHotkeyDistributor");
            DWORD pid = 0;
            GetWindowThreadProcessId(found, &pid);
            std::printf("found %u\n", unsigned(pid));
        } else if (line.rfind("post ", 0) == 0) {
            unsigned long long id = 0;
            long long lp = 0;
            std::sscanf(line.c_str(), "post %llu %lld", &id, &lp);
            std::printf("%s\n", PostMessageW(found, WM_HOTKEY, WPARAM(id), LPARAM(lp)) ? "posted" : "not posted");
        } else if (line == "hold") {
            if (!distributor) distributor = std::make_unique<TfrHotkeyDistributor>();
            const std::wstring m = MessageOf([&] { rx.bind(w, 9, kCtrlAlt, VK_F1); });
            std::printf("%s\n", m == L"(no exception)" ? "held" : base::to_utf8(m).c_str());
        }
        std::fflush(stdout);
    }
}

class CpSession : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("cphotkeys-" + std::to_string(getpid()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(root);
        if (FILE* ini = std::fopen((root / "machine.ini").c_str(), "w")) {
            std::fprintf(ini, "[shell]\nstart_ms = %lld\n", static_cast<long long>(kShellStartMs));
            std::fclose(ini);
        }
        setenv("ZX8_MACHINE", root.c_str(), 1);
        host = std::make_unique<Simhost>(root, std::vector<std::string>{});
        ASSERT_TRUE(eventually([&] {
            const int fd = hostproto::connect_to(root);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        })) << host->output();
        win32::set_user_host(win32::make_remote_user_host(root));
        Program();
    }
    void TearDown() override {
        win32::set_user_host(nullptr);
        host.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // Presses with simctl until the runs of the bindings come (and no more).
    std::vector<int> Press(Receivers& rx, size_t expected) {
        std::string out;
        if (simctl("press Ctrl+Alt+F1", &out) != 0) return {-1};
        std::vector<int> runs;
        eventually([&] {
            Receivers::pump();
            for (int r : rx.Take()) runs.push_back(r);
            return runs.size() >= expected;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Receivers::pump();
        for (int r : rx.Take()) runs.push_back(r);
        return runs;
    }
    static bool AtomExists(const std::wstring& name) { return GlobalFindAtomW(base::to_u16(name).c_str()) != 0; }

    std::filesystem::path root;
    std::unique_ptr<Simhost> host;
};

TEST_F(CpSession, TwoProcessesShareTheSession) {
    JoinConsoleSession();
    TfrHotkeyDistributor distributor;
    Receivers rx;
    HWND a = rx.window(), b = rx.window();
    testchild::Child second("CpSessionChild.DISABLED_Second", root);

    // Three bindings on two windows: one registration.
    TSharedHotkey& a1 = rx.bind(a, 1, kCtrlAlt, VK_F1);
    TSharedHotkey& b2 = rx.bind(b, 2, kCtrlAlt, VK_F1);
    TSharedHotkey& b3 = rx.bind(b, 3, kCtrlAlt, VK_F1);
    ASSERT_NE(a1.SysID, 0);
    EXPECT_EQ(b2.SysID, a1.SysID);
    EXPECT_EQ(b3.SysID, a1.SysID);
    EXPECT_EQ(Press(rx, 3), (std::vector<int>{1, 2, 3}));

    // The other program finds the distributor's window and posts to it.
    ASSERT_TRUE(second.send_line("find"));
    EXPECT_TRUE(second.wait_line("found " + std::to_string(getpid()))) << second.output();
    ASSERT_TRUE(second.send_line("post " + std::to_string(a1.SysID) + " " +
                                 std::to_string(MAKELPARAM(kCtrlAlt, VK_F1))));
    EXPECT_TRUE(second.wait_line("posted")) << second.output();
    std::vector<int> runs;
    EXPECT_TRUE(eventually([&] {
        Receivers::pump();
        for (int r : rx.Take()) runs.push_back(r);
        return runs.size() >= 3;
    }));
    EXPECT_EQ(runs, (std::vector<int>{1, 2, 3}));

    rx.unbind(b2);
    EXPECT_EQ(Press(rx, 2), (std::vector<int>{1, 3}));
    rx.unbind(a1);
    rx.unbind(b3);
    EXPECT_EQ(Press(rx, 0), (std::vector<int>{-1}));  // nobody holds it
    EXPECT_FALSE(AtomExists(kCtrlAltF1));

    // The second program takes it; this one's next binding fails with the text.
    ASSERT_TRUE(second.send_line("hold"));
    ASSERT_TRUE(second.wait_line("held")) << second.output();
    EXPECT_EQ(MessageOf([&] { rx.bind(a, 4, kCtrlAlt, VK_F1); }),
              L"Could not register system hotkey for \r\n" + kCtrlAltF1 +
                  L"\r\nAlready registerred by another application?");
    EXPECT_TRUE(AtomExists(kCtrlAltF1));  // the second program's

    // The editor refuses it too: the box stays open, the binding unchanged.
    {
        TSharedHotkey edited(L"Mixer", a, 0);
        edited.SetvKey(VK_F1 + 1);
        edited.SetvMod(kCtrlAlt);
        TfrHotKey frame;
        frame.Init(&edited);
        frame.show();
        QMouseEvent down(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(frame.txHk, &down);
        ASSERT_TRUE(frame.edHk->isVisible());
        QKeyEvent key(QEvent::KeyPress, Qt::Key_F1, Qt::ControlModifier | Qt::AltModifier);
        QApplication::sendEvent(frame.edHk, &key);
        EXPECT_TRUE(frame.edHk->isVisible());
        EXPECT_EQ(edited.vKey(), VK_F1 + 1);
        EXPECT_EQ(frame.txHk->text().toStdWString(), L"STRG+ALT+F2");
    }

    // Killed, the second program leaves the combination free.
    second.kill_now();
    EXPECT_TRUE(eventually([&] {
        try {
            rx.bind(a, 5, kCtrlAlt, VK_F1);
            return true;
        } catch (const EHotKey&) {
            return false;
        }
    }));
    EXPECT_EQ(Press(rx, 1), (std::vector<int>{5}));
}

TEST_F(CpSession, TheIconInTheSessionsNotificationArea) {
    constexpr UINT kCallback = 0x466;
    JoinConsoleSession();
    HWND w = CreateWindowExW(0, u"TfrmTbMain", u"Dravik Vantor I", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(TrayIconAdd(reinterpret_cast<HICON>(0x77), w, kCallback, L"Einstellungen für Dravik Vantor I"));
    std::string out;
    ASSERT_EQ(simctl("icons", &out), 0) << out;
    EXPECT_NE(out.find("pid " + std::to_string(getpid()) + " id 0"), std::string::npos) << out;
    EXPECT_NE(out.find("tip \"Einstellungen für Dravik Vantor I\""), std::string::npos) << out;

    ASSERT_TRUE(TrayIconBalloon(L"Dravik Vantor I", L"TDM Ausgang 1 konnte nicht aktiviert werden.", 19, 7000));
    ASSERT_EQ(simctl("icons", &out), 0) << out;
    EXPECT_NE(out.find("balloon \"Dravik Vantor I\" \"TDM Ausgang 1 konnte nicht aktiviert werden.\" flags 0x13 "
                       "timeout 7000"),
              std::string::npos)
        << out;

    ASSERT_EQ(simctl("icon-click right pid:" + std::to_string(getpid()), &out), 0) << out;
    std::vector<LPARAM> got;
    EXPECT_TRUE(eventually([&] {
        MSG m;
        while (PeekMessageW(&m, w, 0, 0, PM_REMOVE))
            if (m.message == kCallback && m.wParam == 0) got.push_back(m.lParam);
        return got.size() >= 2;
    }));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], LPARAM(WM_RBUTTONDOWN));

    EXPECT_TRUE(TrayIconRemove());
    ASSERT_EQ(simctl("icons", &out), 0);
    EXPECT_EQ(out, "");
    DestroyWindow(w);
}

// The next user's shell is not there yet right after the logon: the
// shell's own add fails, the unit's retries get the icon in once it runs.
TEST_F(CpSession, TheShellStartsAWhileAfterLogon) {
    // This process stays out of the session that ends.
    std::string out;
    ASSERT_EQ(simctl("logoff", &out), 0) << out;
    ASSERT_EQ(simctl("logon", &out), 0) << out;
    JoinConsoleSession();
    const auto session = win32::sessions::console();
    ASSERT_TRUE(session && !session->user.empty());
    auto since_logon_ms = [&] { return (machine::clock().uptime_ns() - session->logon_ns) / 1'000'000; };
    HWND w = CreateWindowExW(0, u"TfrmTbMain", u"Dravik Vantor I", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);

    NOTIFYICONDATAW d{};
    d.cbSize = NOTIFYICONDATAW_V2_SIZE;
    d.hWnd = w;
    d.uID = 7;
    ASSERT_LT(since_logon_ms(), kShellStartMs) << "the logon took longer than the shell's start";
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &d));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &d));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);

    ASSERT_TRUE(TrayIconAdd(reinterpret_cast<HICON>(0x77), w, 0x466, L"Dravik Vantor I"));
    EXPECT_GE(since_logon_ms(), kShellStartMs);
    ASSERT_EQ(simctl("icons", &out), 0) << out;
    EXPECT_NE(out.find("pid " + std::to_string(getpid()) + " id 0"), std::string::npos) << out;
    EXPECT_TRUE(TrayIconRemove());
    DestroyWindow(w);
}

}  // namespace
