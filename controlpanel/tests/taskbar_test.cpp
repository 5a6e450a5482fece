// The notification-area icon on the in-process machine's session, read back
// from the session's notification area. The unit determines the shell once
// per process, so each shell version runs in a child process of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <dlfcn.h>
#include <unistd.h>
#include <zlib.h>

#include "base/build_paths.h"
#include "base/text.h"
#include "controlpanel/DllVersion.h"
#include "controlpanel/taskbar.h"
#include "machine/clock.h"
#include "machine/description.h"
#include "simhost/user_session.h"
#include "taskbar_state.h"
#include "test_child.h"
#include "testmachine/machine.h"
#include "win32/shellapi.h"
#include "win32/wait.h"

namespace {

constexpr UINT kCallback = 0x466;
const HICON kIcon = reinterpret_cast<HICON>(0x5150);

std::wstring Repeat(const std::wstring& piece, size_t n) {
    std::wstring s;
    while (s.size() < n) s += piece;
    return s.substr(0, n);
}
std::u16string U(const std::wstring& w) { return base::to_u16(w); }

std::vector<sim::TrayIcon> Icons() { return sim::local_user_session()->icons(); }
uint64_t NowMs() { return machine::clock().uptime_ms(); }

// The child's machine with the shell version of a description line.
struct ShellMachine {
    explicit ShellMachine(const std::string& line) {
        const std::string rest = line.substr(line.find(' ') + 1);
        const bool windows = line.rfind("windows", 0) == 0;
        machine::set_description(
            machine::Description::parse(windows ? "[windows]\n" + rest + "\n" : "[shell]\nversion = " + rest + "\n"));
        wnd = CreateWindowExW(0, u"TrayTestWindow", u"tray", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    }
    ~ShellMachine() { DestroyWindow(wnd); }
    testmachine::Machine m;
    HWND wnd = nullptr;
};

std::string ReadCase() {
    std::string line;
    std::getline(std::cin, line);
    return line;
}

// One shell version: "shell 6.1 952" (the description's line, the record
// size wanted).
TEST(TrayIconChild, DISABLED_Version) {
    if (!std::getenv("ZX_TEST_CHILD")) GTEST_SKIP() << "run by TrayIcon.RecordFollowsTheShellVersion";
    const std::string line = ReadCase();
    const DWORD want = std::stoul(line.substr(line.rfind(' ') + 1));
    ShellMachine sm(line.substr(0, line.rfind(' ')));
    const std::wstring tip = Repeat(L"Einstellungen für Dravik Vantor I ", 200);
    ASSERT_TRUE(TrayIconAdd(kIcon, sm.wnd, kCallback, tip));
    EXPECT_EQ(taskbar_state::RecordSize(), want);
    const auto icons = Icons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].hwnd, reinterpret_cast<uint64_t>(sm.wnd));
    EXPECT_EQ(icons[0].id, 0u);
    EXPECT_EQ(icons[0].callback_message, kCallback);
    EXPECT_EQ(icons[0].icon, reinterpret_cast<uint64_t>(kIcon));
    const bool first = want == NOTIFYICONDATAW_V1_SIZE;
    EXPECT_EQ(icons[0].tip, U(tip.substr(0, first ? 63 : 127)));
    // Balloons from shell 5.0 on.
    EXPECT_EQ(TrayIconBalloon(L"Dravik Vantor I", L"TDM", 19, 7000), first ? FALSE : TRUE);
    EXPECT_EQ(Icons()[0].balloons, first ? 0u : 1u);
    EXPECT_TRUE(TrayIconRemove());
    EXPECT_TRUE(Icons().empty());
}

// Shell 6.1: the tip, balloons, clicks and the retries of add and remove.
TEST(TrayIconChild, DISABLED_Behaviour) {
    if (!std::getenv("ZX_TEST_CHILD")) GTEST_SKIP() << "run by TrayIcon.AddBalloonClickAndRetries";
    ShellMachine sm("shell 6.1");
    sim::UserSession& session = *sim::local_user_session();

    // A balloon before the icon reaches nothing.
    EXPECT_FALSE(TrayIconBalloon(L"Title", L"Text", 19, 7000));
    EXPECT_TRUE(Icons().empty());

    // A shell restarting for 1.5 s takes the icon at a later attempt.
    session.restart_shell(1500);
    uint64_t t0 = NowMs();
    const std::wstring tip = Repeat(L"0123456789", 200);
    ASSERT_TRUE(TrayIconAdd(kIcon, sm.wnd, kCallback, tip));
    EXPECT_GE(NowMs() - t0, 1500u);
    EXPECT_LT(NowMs() - t0, 1700u);
    ASSERT_EQ(Icons().size(), 1u);
    EXPECT_EQ(Icons()[0].tip, U(tip.substr(0, 127)));

    // The balloon's fields, cut to their sizes.
    const std::wstring title = Repeat(L"Titel ", 70), text = Repeat(L"Die Karte benutzt diesen Ausgang. ", 300);
    EXPECT_TRUE(TrayIconBalloon(title, text, 19, 7000));
    auto icon = Icons().at(0);
    EXPECT_TRUE(icon.has_balloon);
    EXPECT_EQ(icon.balloon.title, U(title.substr(0, 63)));
    EXPECT_EQ(icon.balloon.text, U(text.substr(0, 255)));
    EXPECT_EQ(icon.balloon.flags, 19u);
    EXPECT_EQ(icon.balloon.timeout, 7000u);
    EXPECT_EQ(icon.balloons, 1u);
    EXPECT_EQ(icon.tip, U(tip.substr(0, 127)));  // the icon keeps its tip

    // A right click brings the callback message with the button's message.
    ASSERT_EQ(session.click(0, true), 0u);
    MSG msg;
    std::vector<LPARAM> got;
    while (PeekMessageW(&msg, sm.wnd, 0, 0, PM_REMOVE))
        if (msg.message == kCallback && msg.wParam == 0) got.push_back(msg.lParam);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], LPARAM(WM_RBUTTONDOWN));

    EXPECT_TRUE(TrayIconRemove());
    EXPECT_TRUE(Icons().empty());

    // Down for 3 s: 20 attempts 100 ms apart are not enough.
    session.restart_shell(3000);
    t0 = NowMs();
    EXPECT_FALSE(TrayIconAdd(kIcon, sm.wnd, kCallback, L"tip"));
    EXPECT_GE(NowMs() - t0, 1900u);
    EXPECT_LT(NowMs() - t0, 2100u);
    Sleep(1200);

    // Added once, a second add does not ask the shell: the icon a restart
    // took away stays away.
    ASSERT_TRUE(TrayIconAdd(kIcon, sm.wnd, kCallback, L"tip"));
    session.restart_shell(100);
    t0 = NowMs();
    EXPECT_TRUE(TrayIconAdd(kIcon, sm.wnd, kCallback, L"tip"));
    EXPECT_EQ(NowMs() - t0, 0u);
    Sleep(200);
    EXPECT_TRUE(Icons().empty());
}

class TrayIcon : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("tray_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // The child's exit code; its output on failure.
    void Run(const std::string& test, const std::string& line) {
        testchild::Child child("TrayIconChild." + test, root_);
        if (!line.empty()) {
            ASSERT_TRUE(child.send_line(line));
        }
        EXPECT_EQ(child.wait_exit(), 0) << line << "\n" << child.output();
    }
    std::filesystem::path root_;
};

TEST_F(TrayIcon, RecordFollowsTheShellVersion) {
    const std::pair<const char*, DWORD> cases[] = {
        {"shell 6.1", NOTIFYICONDATAW_V2_SIZE},  {"shell 6.0", NOTIFYICONDATAW_V3_SIZE},
        {"shell 5.0", NOTIFYICONDATAW_V2_SIZE},  {"shell 4.71", NOTIFYICONDATAW_V1_SIZE},
        {"windows major = 10", NOTIFYICONDATAW_V2_SIZE},
        // Windows NT 4.0: no version to ask, the smallest layout.
        {"windows major = 4", NOTIFYICONDATAW_V1_SIZE},
    };
    static_assert(NOTIFYICONDATAW_V1_SIZE == 168 && NOTIFYICONDATAW_V2_SIZE == 952 && NOTIFYICONDATAW_V3_SIZE == 968);
    for (const auto& [line, size] : cases) Run("DISABLED_Version", std::string(line) + " " + std::to_string(size));
}

TEST_F(TrayIcon, AddBalloonClickAndRetries) { Run("DISABLED_Behaviour", ""); }

TEST(DllVersion, VersionAndFailureTexts) {
    testmachine::Machine m;
    // A library without the export: the compression library this test uses.
    Dl_info zlib{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&zlibVersion), &zlib), 0);
    const std::wstring zlibFile = base::to_wide(std::string_view(zlib.dli_fname));
    const std::wstring failing = base::to_wide(std::string_view(base::build_path("CP_FAILING_VERSION_MODULE")));
    const struct {
        const char* description;
        std::wstring file;
        std::wstring want;
    } cases[] = {
        {"[shell]\nversion = 6.0.2900\n", L"shell32.dll", L"600"},
        {"[shell]\nversion = 6.0.2900\n", L"C:\\Windows\\System32\\SHELL32.DLL", L"600"},
        {"[shell]\nversion = 4.71\n", L"shell32", L"471"},
        {"", L"nosuch_module.dll", L"DllVersion: LoadLibrary nosuch_module.dll failed. "},
        {"", zlibFile, L"DllVersion: GetProcAddress failed. "},
        // Windows NT 4.0's shell (4.00) has no DllGetVersion yet.
        {"[windows]\nmajor = 4\n", L"shell32.dll", L"DllVersion: GetProcAddress failed. "},
        {"", failing, L"DllVersion: DllGetVersion failed. "},
    };
    for (const auto& c : cases) {
        machine::set_description(machine::Description::parse(c.description));
        std::wstring got;
        try {
            got = std::to_wstring(GetDllVersion(c.file));
        } catch (const EDllVersion& e) {
            got = e.Message();
        }
        EXPECT_EQ(got, c.want) << base::to_utf8(base::to_u16(c.file)) << " with " << c.description;
    }
    // Every path freed what it loaded: the failing library is unmapped again.
    EXPECT_EQ(dlopen(base::build_path("CP_FAILING_VERSION_MODULE"), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
