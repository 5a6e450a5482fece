// Processes of the simulated PC share the user's session through simhost:
// one combination per session, presses and clicks from simctl reaching the
// holder's window, atoms counted across processes, a killed holder's
// registrations freed, the shell down while it restarts. Each Windows
// session has tables of its own, and a logoff takes its session's along.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "machine/hostchannel.h"
#include "simhost_process.h"
#include "test_child.h"
#include "win32/atom.h"
#include "win32/handle.h"
#include "win32/hotkey.h"
#include "win32/keyboard.h"
#include "win32/psapi.h"
#include "win32/shellapi.h"
#include "win32/userhost.h"
#include "win32/wts.h"
#include "base/build_paths.h"

namespace {

constexpr UINT kCallback = WM_APP + 1;

HWND make_window() {
    return CreateWindowExW(0, u"Static", u"holder", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

NOTIFYICONDATAW icon(HWND w) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = w;
    d.uID = 3;
    d.uFlags = NIF_MESSAGE | NIF_TIP;
    d.uCallbackMessage = kCallback;
    std::u16string(u"Tavrin ZX8").copy(d.szTip, 10);
    return d;
}

// simctl's exit code and output.
int simctl(const std::string& args, std::string* out = nullptr) {
    const std::string cmd = std::string(base::build_path("SIMCTL_PATH")) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[512];
    std::string text;
    while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    const int status = pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 500; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// This process as a program of the console session.
void join_console_session() {
    win32::processes::add_self(WTSGetActiveConsoleSessionId(), u"C:\\Program Files\\Tavrin\\holder.exe");
}

// A machine whose shell takes icons from the logon on, served by simhost.
struct Machine {
    Machine()
        : root(std::filesystem::temp_directory_path() /
               ("usersession-" + std::to_string(getpid()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))) {
        std::filesystem::create_directories(root);
        FILE* ini = std::fopen((root / "machine.ini").c_str(), "w");
        if (ini) {
            std::fputs("[shell]\nstart_ms = 0\n", ini);
            std::fclose(ini);
        }
        setenv("ZX8_MACHINE", root.c_str(), 1);
        host = std::make_unique<Simhost>(root, std::vector<std::string>{});
        up = eventually([&] {
            const int fd = hostproto::connect_to(root);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        });
        win32::set_user_host(win32::make_remote_user_host(root));
    }
    ~Machine() {
        win32::set_user_host(nullptr);
        host->stop();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path root;
    std::unique_ptr<Simhost> host;
    bool up = false;
};

// The holder, a program of the console session: registers Ctrl+Alt+F1,
// adds an icon, adds an atom, then reports every WM_HOTKEY and icon message
// it gets.
TEST(UserSessionRemote, DISABLED_Holder) {
    join_console_session();
    HWND w = make_window();
    ASSERT_TRUE(RegisterHotKey(w, 5, MOD_CONTROL | MOD_ALT, VK_F1)) << GetLastError();
    NOTIFYICONDATAW d = icon(w);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &d)) << GetLastError();
    ASSERT_NE(GlobalAddAtomW(u"Tavrin shared"), 0);
    std::printf("ready\n");
    std::fflush(stdout);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_HOTKEY)
                std::printf("hotkey %d %lld\n", int(m.wParam), static_cast<long long>(m.lParam));
            else if (m.message == kCallback)
                std::printf("icon %d 0x%llX\n", int(m.wParam), static_cast<long long>(m.lParam));
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(UserSessionRemote, ProcessesShareHotkeysAtomsAndTheNotificationArea) {
    Machine machine;
    ASSERT_TRUE(machine.up) << machine.host->output();
    const auto& root = machine.root;
    join_console_session();
    HWND mine = make_window();
    {
        testchild::Child holder("UserSessionRemote.DISABLED_Holder", root);
        ASSERT_TRUE(holder.wait_line("ready")) << holder.output();

        // The combination is the holder's, for every process.
        EXPECT_FALSE(RegisterHotKey(mine, 1, MOD_CONTROL | MOD_ALT, VK_F1));
        EXPECT_EQ(GetLastError(), ERROR_HOTKEY_ALREADY_REGISTERED);
        EXPECT_TRUE(RegisterHotKey(mine, 2, MOD_CONTROL | MOD_ALT, VK_F1 + 1));
        EXPECT_TRUE(UnregisterHotKey(mine, 2));

        // A press reaches the holder's window with the id and the combination.
        EXPECT_EQ(simctl("press Ctrl+Alt+F1"), 0);
        EXPECT_TRUE(holder.wait_line("hotkey 5 " + std::to_string(MAKELPARAM(MOD_CONTROL | MOD_ALT, VK_F1))))
            << holder.output();
        std::string out;
        EXPECT_EQ(simctl("press Shift+F9", &out), 1) << out;

        // The atom is one for both processes, counted per add.
        const ATOM a = GlobalFindAtomW(u"TAVRIN SHARED");
        ASSERT_NE(a, 0);
        EXPECT_EQ(GlobalAddAtomW(u"Tavrin shared"), a);
        EXPECT_EQ(GlobalDeleteAtom(a), 0);
        EXPECT_EQ(GlobalDeleteAtom(a), 0);  // the holder's reference
        EXPECT_EQ(GlobalFindAtomW(u"Tavrin shared"), 0);

        // The icon read back, and clicked.
        ASSERT_EQ(simctl("icons", &out), 0) << out;
        EXPECT_NE(out.find("pid " + std::to_string(holder.pid()) + " id 3"), std::string::npos) << out;
        EXPECT_NE(out.find("tip \"Tavrin ZX8\""), std::string::npos) << out;
        EXPECT_EQ(simctl("icon-click right pid:" + std::to_string(holder.pid()), &out), 0) << out;
        EXPECT_TRUE(holder.wait_line("icon 3 0x204")) << holder.output();
        EXPECT_TRUE(holder.wait_line("icon 3 0x205")) << holder.output();
        EXPECT_EQ(simctl("icon-click left 9", &out), 1) << out;

        // Killed, the holder loses its registration and its icon.
        holder.kill_now();
    }
    EXPECT_TRUE(eventually([&] { return RegisterHotKey(mine, 1, MOD_CONTROL | MOD_ALT, VK_F1) != FALSE; }));
    // A destroyed window's registration goes with it.
    HWND brief = make_window();
    ASSERT_TRUE(RegisterHotKey(brief, 4, MOD_CONTROL | MOD_SHIFT, VK_F1 + 2));
    EXPECT_FALSE(RegisterHotKey(mine, 4, MOD_CONTROL | MOD_SHIFT, VK_F1 + 2));
    DestroyWindow(brief);
    EXPECT_TRUE(RegisterHotKey(mine, 4, MOD_CONTROL | MOD_SHIFT, VK_F1 + 2));
    std::string out;
    EXPECT_EQ(simctl("icons", &out), 0);
    EXPECT_EQ(out, "");

    // A balloon and a tip of this process, then the shell down for a while.
    NOTIFYICONDATAW d = icon(mine);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &d));
    d.uFlags = NIF_INFO;
    std::u16string(u"Karte").copy(d.szInfoTitle, 5);
    std::u16string(u"Kein Takt").copy(d.szInfo, 9);
    d.dwInfoFlags = NIIF_ERROR;
    d.uTimeout = 5000;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &d));
    ASSERT_EQ(simctl("icons", &out), 0);
    EXPECT_NE(out.find("balloon \"Karte\" \"Kein Takt\" flags 0x3 timeout 5000"), std::string::npos) << out;
    EXPECT_EQ(simctl("shell-restart 3000"), 0);
    d.uFlags = NIF_MESSAGE | NIF_TIP;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &d));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_EQ(simctl("press Ctrl+Bogus+F1"), 2);
    DestroyWindow(mine);
}

// This process stands for a service of session 0 beside the console
// session's holder: neither sees the other's hotkeys, atoms or icons, and
// the holder's logoff leaves the service's standing.
TEST(UserSessionRemote, EachSessionHasItsOwnTables) {
    Machine machine;
    ASSERT_TRUE(machine.up) << machine.host->output();
    const auto& root = machine.root;
    HWND mine = make_window();
    const LPARAM ctrl_alt_f1 = MAKELPARAM(MOD_CONTROL | MOD_ALT, VK_F1);
    std::string out;
    ATOM service_atom = 0;
    {
        testchild::Child holder("UserSessionRemote.DISABLED_Holder", root);
        ASSERT_TRUE(holder.wait_line("ready")) << holder.output();
        const pid_t holder_pid = holder.pid();

        // The same combination, atom name and icon in session 0.
        EXPECT_EQ(GlobalFindAtomW(u"Tavrin shared"), 0);
        EXPECT_TRUE(RegisterHotKey(mine, 1, MOD_CONTROL | MOD_ALT, VK_F1)) << GetLastError();
        service_atom = GlobalAddAtomW(u"Tavrin shared");
        ASSERT_NE(service_atom, 0);
        NOTIFYICONDATAW d = icon(mine);
        std::u16string(u"Dienst").copy(d.szTip, 7);
        ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &d)) << GetLastError();

        // simctl reaches the console session: its icon alone, its holder's hotkey.
        ASSERT_EQ(simctl("icons", &out), 0) << out;
        EXPECT_NE(out.find("pid " + std::to_string(holder_pid) + " id 3"), std::string::npos) << out;
        EXPECT_EQ(out.find("Dienst"), std::string::npos) << out;
        EXPECT_EQ(simctl("press Ctrl+Alt+F1"), 0);
        EXPECT_TRUE(holder.wait_line("hotkey 5 " + std::to_string(ctrl_alt_f1))) << holder.output();

        // The logoff ends the holder, and with it the console session's tables.
        ASSERT_EQ(simctl("logoff", &out), 0) << out;
        holder.wait_exit();
        EXPECT_EQ(holder.pid(), -1) << "the logoff ended the session's program";
    }
    MSG m;
    EXPECT_FALSE(PeekMessageW(&m, mine, WM_HOTKEY, WM_HOTKEY, PM_REMOVE)) << "the press was the console session's";

    // Session 0's stand.
    EXPECT_FALSE(RegisterHotKey(mine, 2, MOD_CONTROL | MOD_ALT, VK_F1));
    EXPECT_EQ(GetLastError(), ERROR_HOTKEY_ALREADY_REGISTERED);
    EXPECT_EQ(GlobalFindAtomW(u"Tavrin shared"), service_atom);

    // The next user's session starts empty; its holder takes the combination.
    ASSERT_EQ(simctl("logon", &out), 0) << out;
    ASSERT_EQ(simctl("icons", &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(simctl("press Ctrl+Alt+F1"), 1);
    {
        testchild::Child next("UserSessionRemote.DISABLED_Holder", root);
        ASSERT_TRUE(next.wait_line("ready")) << next.output();
        EXPECT_EQ(simctl("press Ctrl+Alt+F1"), 0);
        EXPECT_TRUE(next.wait_line("hotkey 5 " + std::to_string(ctrl_alt_f1))) << next.output();
    }

    // A process placed in the ended session finds none of its tables left.
    win32::processes::add_self(1, u"C:\\late.exe");
    EXPECT_EQ(GlobalFindAtomW(u"Tavrin shared"), 0);
    EXPECT_TRUE(RegisterHotKey(mine, 6, MOD_CONTROL | MOD_ALT, VK_F1)) << GetLastError();
    DestroyWindow(mine);
}

}  // namespace
