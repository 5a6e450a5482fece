// Thread message queues, sessions and their notifications, the machine's
// process list, and class-device sets over device instances.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/text.h"
#include "machine/registry.h"
#include "machine/registry_defs.h"
#include "support/machine_fixture.h"
#include "win32/devinst.h"
#include "win32/message.h"
#include "win32/psapi.h"
#include "win32/security.h"
#include "win32/testing.h"
#include "win32/thread.h"
#include "win32/wts.h"

namespace {

class SessionTest : public win32_test::MachineFixture {
protected:
    void SetUp() override {
        MachineFixture::SetUp();
        describe("[user]\nname = Anna\n");
        machine::registry::set_current(machine::registry::Store::open_memory());
        win32::sessions::boot();
        win32::testing::run_as_system();  // takes users' tokens, as a service
    }
    void TearDown() override {
        machine::registry::set_current(nullptr);
        MachineFixture::TearDown();
    }
    // The next message for the thread within a second (real time).
    static bool next_message(MSG* m) {
        for (int i = 0; i < 200; ++i) {
            if (PeekMessageW(m, nullptr, 0, 0, PM_REMOVE)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

TEST_F(SessionTest, PostedMessagesArriveInOrderAndQuitEndsGetMessage) {
    DWORD tid = 0;
    std::vector<UINT> got;
    std::atomic<bool> ready{false};
    std::thread t([&] {
        MSG m;
        PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
        tid = GetCurrentThreadId();
        ready = true;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) got.push_back(m.message);
        got.push_back(m.message);
    });
    while (!ready) std::this_thread::yield();
    EXPECT_TRUE(PostThreadMessageW(tid, WM_USER + 1, 0, 0));
    EXPECT_TRUE(PostThreadMessageW(tid, WM_USER + 2, 0, 0));
    EXPECT_TRUE(PostThreadMessageW(tid, WM_QUIT, 0, 0));
    t.join();
    EXPECT_EQ(got, (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_QUIT}));
    // The queue went with its thread.
    EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST_F(SessionTest, WindowMessagesFilterAndWakeHook) {
    HWND w = CreateWindowExW(0, u"X", u"hidden", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(IsWindow(w));
    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(w, &pid), GetCurrentThreadId());
    EXPECT_EQ(pid, GetCurrentProcessId());
    int wakes = 0;
    win32::set_message_wake([&] { ++wakes; });
    PostThreadMessageW(GetCurrentThreadId(), WM_USER + 7, 1, 2);
    PostMessageW(w, WM_USER + 8, 3, 4);
    EXPECT_EQ(wakes, 2);
    MSG m;
    ASSERT_TRUE(PeekMessageW(&m, w, 0, 0, PM_REMOVE));  // the window's only
    EXPECT_EQ(m.message, WM_USER + 8u);
    EXPECT_EQ(m.hwnd, w);
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_USER + 7u);
    EXPECT_EQ(m.wParam, 1u);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    win32::set_message_wake({});
    EXPECT_TRUE(DestroyWindow(w));
    EXPECT_FALSE(PostMessageW(w, WM_USER, 0, 0));
}

TEST_F(SessionTest, ConsoleSessionLogonLogoffLockUnlock) {
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);
    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(1, &token));
    CloseHandle(token);
    EXPECT_FALSE(WTSQueryUserToken(7, &token));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HWND w = CreateWindowExW(0, u"X", u"n", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(WTSRegisterSessionNotification(w, NOTIFY_FOR_ALL_SESSIONS));
    struct Step {
        bool (*act)();
        bool result;
        std::vector<std::pair<WPARAM, LPARAM>> events;
    };
    const Step steps[] = {
        {win32::sessions::lock, true, {{WTS_SESSION_LOCK, 1}}},
        {win32::sessions::lock, false, {}},
        {win32::sessions::unlock, true, {{WTS_SESSION_UNLOCK, 1}}},
        {win32::sessions::logon, false, {}},  // already logged on
        {win32::sessions::logoff, true, {{WTS_SESSION_LOGOFF, 1}, {WTS_CONSOLE_DISCONNECT, 1}, {WTS_CONSOLE_CONNECT, 2}}},
        {win32::sessions::lock, false, {}},  // nobody to lock
        {win32::sessions::logon, true, {{WTS_SESSION_LOGON, 2}}},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(s.act(), s.result);
        for (const auto& [ev, session] : s.events) {
            MSG m;
            ASSERT_TRUE(next_message(&m));
            EXPECT_EQ(m.message, WM_WTSSESSION_CHANGE);
            EXPECT_EQ(m.hwnd, w);
            EXPECT_EQ(m.wParam, ev);
            EXPECT_EQ(m.lParam, session);
        }
    }
    MSG m;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 2u);
    EXPECT_FALSE(WTSQueryUserToken(1, &token));  // that session is gone
    ASSERT_TRUE(win32::sessions::logoff());
    EXPECT_FALSE(WTSQueryUserToken(WTSGetActiveConsoleSessionId(), &token));
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
    EXPECT_TRUE(WTSUnRegisterSessionNotification(w));
    DestroyWindow(w);
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
}

// Sets SeTcbPrivilege of the process token on or off.
void set_tcb(bool on) {
    HANDLE t = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &t));
    LUID tcb{};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"SeTcbPrivilege", &tcb));
    TOKEN_PRIVILEGES tp{1, {{tcb, on ? SE_PRIVILEGE_ENABLED : 0u}}};
    EXPECT_TRUE(AdjustTokenPrivileges(t, FALSE, &tp, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    CloseHandle(t);
}

TEST_F(SessionTest, UserTokenOnlyForTheSystemWithTcbPrivilege) {
    enum class Caller { user, system, system_tcb_off };
    struct Case {
        const char* what;
        Caller caller;
        DWORD session;
        bool out;     // phToken given
        DWORD error;  // ERROR_SUCCESS: the token is handed out
    } cases[] = {
        {"the system", Caller::system, 1, true, ERROR_SUCCESS},
        {"a user process", Caller::user, 1, true, ERROR_PRIVILEGE_NOT_HELD},
        {"the system without SeTcbPrivilege enabled", Caller::system_tcb_off, 1, true, ERROR_PRIVILEGE_NOT_HELD},
        {"the parameter comes first", Caller::user, 1, false, ERROR_INVALID_PARAMETER},
        {"the session comes before the privilege", Caller::user, 7, true, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        win32::reset_process_token();
        if (c.caller != Caller::user) win32::testing::run_as_system();
        if (c.caller == Caller::system_tcb_off) set_tcb(false);
        HANDLE token = nullptr;
        SetLastError(ERROR_SUCCESS);
        const BOOL ok = WTSQueryUserToken(c.session, c.out ? &token : nullptr);
        EXPECT_EQ(ok != FALSE, c.error == ERROR_SUCCESS);
        if (!ok) {
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(token, nullptr);
            continue;
        }
        // The session user's token, apart from the caller's.
        auto user = win32::lookup_handle_as<win32::Token>(token);
        ASSERT_NE(user, nullptr);
        EXPECT_FALSE(user->system());
        EXPECT_FALSE(user->privilege_enabled(u"SeTcbPrivilege"));
        EXPECT_NE(user->state(), win32::process_token()->state());
        CloseHandle(token);
    }
    // Enabled again, the privilege lets the system take the token.
    win32::testing::run_as_system();
    set_tcb(false);
    set_tcb(true);
    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(1, &token));
    CloseHandle(token);
}

TEST_F(SessionTest, ProcessTokenOfTheSystemAndOfTheUser) {
    auto system = win32::process_token();
    EXPECT_TRUE(system->system());
    EXPECT_TRUE(system->privilege_enabled(u"SeTcbPrivilege"));
    EXPECT_TRUE(system->privilege_enabled(u"SeChangeNotifyPrivilege"));
    EXPECT_FALSE(system->privilege_enabled(u"SeShutdownPrivilege"));  // held, disabled
    // A test process that did not declare itself the system has the user's.
    win32::reset_process_token();
    auto user = win32::process_token();
    EXPECT_FALSE(user->system());
    EXPECT_FALSE(user->privilege_enabled(u"SeTcbPrivilege"));
    EXPECT_TRUE(user->privilege_enabled(u"SeChangeNotifyPrivilege"));
}

TEST_F(SessionTest, ProcessStartedInTheTokensSessionIsListedUntilItEnds) {
    HANDLE token = nullptr;
    ASSERT_TRUE(WTSQueryUserToken(1, &token));
    STARTUPINFOW si;
    GetStartupInfoW(&si);
    EXPECT_EQ(si.cb, sizeof si);
    PROCESS_INFORMATION pi{};
    std::u16string app = u"/bin/sleep";
    std::u16string cmd = u"/bin/sleep 30";
    ASSERT_TRUE(CreateProcessAsUserW(token, app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                                     nullptr, nullptr, &si, &pi));
    CloseHandle(token);
    DWORD ids[64];
    DWORD bytes = 0;
    ASSERT_TRUE(EnumProcesses(ids, sizeof ids, &bytes));
    ASSERT_EQ(bytes, sizeof(DWORD));
    EXPECT_EQ(ids[0], pi.dwProcessId);
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(pi.dwProcessId, &session));
    EXPECT_EQ(session, 1u);

    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pi.dwProcessId);
    ASSERT_NE(h, nullptr);
    HMODULE mod = nullptr;
    DWORD need = 0;
    EXPECT_FALSE(EnumProcessModules(h, &mod, sizeof mod, &need));  // PROCESS_VM_READ missing
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(h);
    h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pi.dwProcessId);
    ASSERT_TRUE(EnumProcessModules(h, &mod, sizeof mod, &need));
    WCHAR buf[260];
    const DWORD n = GetModuleFileNameExW(h, mod, buf, 260);
    EXPECT_EQ(std::u16string(buf, n), app);
    EXPECT_EQ(GetModuleFileNameExW(h, mod, buf, 5), 4u);  // cut to the buffer
    CloseHandle(h);

    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    ASSERT_TRUE(EnumProcesses(ids, sizeof ids, &bytes));
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pi.dwProcessId), nullptr);
}

TEST_F(SessionTest, ClassDeviceSetsListPresentDevicesAndOpenTheirKeys) {
    const GUID cls = win32::devices::software_component_class();
    win32::devices::DeviceInstall other = win32::devices::software_component(u"C:\\other.exe");
    other.instance_id = u"SWD\\DRIVERENUM\\A";
    other.driver_values[0].second = u"SWC\\OTHER";
    win32::devices::DeviceInstall gone = win32::devices::software_component(u"C:\\gone.exe");
    gone.instance_id = u"SWD\\DRIVERENUM\\B";
    gone.present = false;
    win32::devices::DeviceInstall ours = win32::devices::software_component(u"C:\\ours.exe");
    ASSERT_EQ(win32::devices::install(other), u"SYSTEM\\CurrentControlSet\\Control\\Class\\"
                                              u"{5c4c3332-344d-483c-8739-259e934c9cc8}\\0000");
    ASSERT_FALSE(win32::devices::install(gone).empty());
    ASSERT_FALSE(win32::devices::install(ours).empty());

    for (const DWORD flags : {DWORD{DIGCF_PRESENT}, DWORD{0}}) {
        HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, flags);
        ASSERT_NE(set, INVALID_HANDLE_VALUE);
        std::vector<std::u16string> apps;
        SP_DEVINFO_DATA d{};
        d.cbSize = sizeof d;
        DWORD i = 0;
        for (; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
            EXPECT_TRUE(d.ClassGuid == cls);
            HKEY k = SetupDiOpenDevRegKey(set, &d, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
            ASSERT_NE(k, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
            WCHAR v[64];
            DWORD size = sizeof v;
            ASSERT_EQ(RegQueryValueExW(k, u"ManagerApp", nullptr, nullptr, reinterpret_cast<BYTE*>(v), &size),
                      ERROR_SUCCESS);
            apps.emplace_back(v);
            RegCloseKey(k);
        }
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
        if (flags == DIGCF_PRESENT)
            EXPECT_EQ(apps, (std::vector<std::u16string>{u"C:\\other.exe", u"C:\\ours.exe"}));
        else
            EXPECT_EQ(apps.size(), 3u);
        EXPECT_EQ(SetupDiOpenDevRegKey(set, &d, DICS_FLAG_CONFIGSPECIFIC, 0, DIREG_DRV, KEY_READ),
                  reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    }
    EXPECT_TRUE(win32::devices::set_present(u"SWD\\DRIVERENUM\\B", true));
    EXPECT_TRUE(win32::devices::remove(u"SWD\\DRIVERENUM\\A"));
    HKEY k;
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            u"SYSTEM\\CurrentControlSet\\Control\\Class\\{5c4c3332-344d-483c-8739-259e934c9cc8}\\0000",
                            0, KEY_READ, &k),
              ERROR_SUCCESS);
}

}  // namespace
