// Version record, folders, privileges, shutdown recorder, message texts and
// clock conversions of the user-mode platform.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "base/text.h"
#include "base/winerror.h"
#include "machine/clock.h"
#include "support/machine_fixture.h"
#include "win32/error.h"
#include "win32/folders.h"
#include "win32/security.h"
#include "win32/shutdown.h"
#include "win32/time.h"
#include "win32/version.h"

namespace {

using win32_test::MachineFixture;

using Platform = MachineFixture;

TEST_F(Platform, VersionRecordFollowsTheDescription) {
    // The empty description shows the defaults, and the second row shows that a key left out, here
    // minor, keeps its default. The last two rows change the product type, the service pack text
    // and the platform id.
    struct Case {
        const char* ini;
        DWORD major, minor, build, platform;
        BYTE product;
        const char16_t* csd;
    } cases[] = {
        {"", 10, 0, 19045, 2, 1, u""},
        {"[windows]\nmajor=10\nbuild=22631\n", 10, 0, 22631, 2, 1, u""},
        {"[windows]\nmajor=6\nminor=1\nbuild=7601\nproduct_type=3\ncsd_version=\"Service Pack 1\"\n", 6, 1, 7601,
         2, 3, u"Service Pack 1"},
        {"[windows]\nmajor=4\nminor=10\nbuild=1998\nplatform_id=1\n", 4, 10, 1998, 1, 1, u""},
    };
    for (const Case& c : cases) {
        describe(c.ini);
        OSVERSIONINFOEXW ex{};
        // The caller states the record's size before the call, and the size decides which of the
        // two layouts is filled in. The cast below is needed because the function is declared for
        // the short record.
        ex.dwOSVersionInfoSize = sizeof ex;
        ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&ex))) << c.ini;
        EXPECT_EQ(ex.dwMajorVersion, c.major) << c.ini;
        EXPECT_EQ(ex.dwMinorVersion, c.minor) << c.ini;
        EXPECT_EQ(ex.dwBuildNumber, c.build) << c.ini;
        EXPECT_EQ(ex.dwPlatformId, c.platform) << c.ini;
        EXPECT_EQ(ex.wProductType, c.product) << c.ini;
        EXPECT_EQ(std::u16string(ex.szCSDVersion), c.csd) << c.ini;

        // The short record gets the same leading fields and nothing past them.
        struct {
            OSVERSIONINFOW v;
            unsigned char guard[8];
        } small;
        // The guard bytes lie directly behind the short record, where the longer record has its
        // extra fields. If the call ignored the stated size and wrote the long layout, the 0xAB
        // pattern would be gone.
        std::memset(&small, 0xAB, sizeof small);
        small.v.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
        ASSERT_EQ(RtlGetVersion(&small.v), STATUS_SUCCESS);
        EXPECT_EQ(small.v.dwBuildNumber, c.build);
        EXPECT_EQ(small.guard[0], 0xAB);
    }
    // A size of 100 fits neither layout. GetVersionExW reports that through the last error,
    // RtlGetVersion through its returned status.
    OSVERSIONINFOW bad{};
    bad.dwOSVersionInfoSize = 100;
    EXPECT_FALSE(GetVersionExW(&bad));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(RtlGetVersion(&bad), STATUS_INVALID_PARAMETER);
}

// Enables one privilege the way a program does; returns the last error
// after the adjustment, or the failing step's error.
DWORD enable_privilege(const char16_t* name, DWORD* previous_attributes = nullptr) {
    // If the token cannot be opened there is no handle to close, so this is the one early return.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return GetLastError();
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD err = ERROR_SUCCESS;
    // Adjusting works on LUIDs, so the name is looked up first. An unknown name ends here with its
    // own error and never reaches the adjustment.
    if (!LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) {
        err = GetLastError();
    } else {
        TOKEN_PRIVILEGES prev{};
        DWORD len = 0;
        if (!AdjustTokenPrivileges(token, FALSE, &tp, sizeof prev, &prev, &len)) {
            err = GetLastError();
        } else {
            // The last error counts even after success: the call returns TRUE and sets
            // ERROR_NOT_ALL_ASSIGNED when the token lacks the privilege.
            err = GetLastError();
            // The previous state lists just the privileges that this call changed. A count of 0
            // means nothing changed, and 0xFFFF marks that for the caller, while 0 means the
            // privilege was there but disabled.
            if (previous_attributes) *previous_attributes = prev.PrivilegeCount ? prev.Privileges[0].Attributes : 0xFFFF;
        }
    }
    // The error is already saved in err, so closing the handle cannot disturb the result.
    CloseHandle(token);
    return err;
}

TEST_F(Platform, PrivilegesOfTheSimulatedUser) {
    // A privilege that the token lacks gives ERROR_NOT_ALL_ASSIGNED, while a name unknown to the
    // system gives ERROR_NO_SUCH_PRIVILEGE. Without elevation the debug privilege is missing but
    // the shutdown privilege stays, and an explicit privileges list replaces the default set.
    struct Case {
        const char* ini;
        const char16_t* privilege;
        DWORD error;
    } cases[] = {
        {"", u"SeShutdownPrivilege", ERROR_SUCCESS},
        {"", u"sedebugprivilege", ERROR_SUCCESS},  // names are case-insensitive
        {"[user]\nelevated=0\n", u"SeDebugPrivilege", ERROR_NOT_ALL_ASSIGNED},
        {"[user]\nelevated=0\n", u"SeShutdownPrivilege", ERROR_SUCCESS},
        {"[user]\nprivileges=SeChangeNotifyPrivilege\n", u"SeShutdownPrivilege", ERROR_NOT_ALL_ASSIGNED},
        {"", u"SeNoSuchPrivilege", ERROR_NO_SUCH_PRIVILEGE},
    };
    for (const Case& c : cases) {
        // The rows need a token with nothing carried over: the first row leaves
        // SeShutdownPrivilege enabled, and the fourth expects it to be disabled again.
        describe(c.ini);
        DWORD prev = 0xFFFF;
        EXPECT_EQ(enable_privilege(c.privilege, &prev), c.error) << c.ini << base::to_utf8(c.privilege);
        if (c.error == ERROR_SUCCESS) {
            EXPECT_EQ(prev, 0u) << "was disabled before";
            EXPECT_TRUE(win32::process_token()->privilege_enabled(c.privilege));
            // Enabling it again changes nothing and reports nothing changed.
            EXPECT_EQ(enable_privilege(c.privilege, &prev), ERROR_SUCCESS);
            // The marker from enable_privilege: the previous state came back empty.
            EXPECT_EQ(prev, 0xFFFFu);
        }
    }
    describe("");
    EXPECT_TRUE(win32::process_token()->privilege_enabled(u"SeChangeNotifyPrivilege"));  // enabled by default

    HANDLE query_only = nullptr;
    // This handle lacks TOKEN_ADJUST_PRIVILEGES, so the adjustment below fails outright. That
    // differs from a missing privilege, where the call itself succeeds.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &query_only));
    TOKEN_PRIVILEGES tp{1, {{{19, 0}, SE_PRIVILEGE_ENABLED}}};
    EXPECT_FALSE(AdjustTokenPrivileges(query_only, FALSE, &tp, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(query_only);
}

TEST_F(Platform, BadUserSectionNamesItsLine) {
    for (const char* ini : {"[user]\nelevated=2\n", "[user]\nprivileges=SeShutdownPrivilege, SeFly\n",
                            "[user]\nshell=explorer\n"}) {
        // Parsing stays outside the try block because these texts are well formed as such. The
        // error has to come from simulated_user(), which interprets the section.
        machine::set_description(machine::Description::parse(ini));
        try {
            win32::simulated_user();
            ADD_FAILURE() << ini;
        } catch (const machine::DescriptionError& e) {
            EXPECT_EQ(e.line(), 2) << ini;
        }
    }
}

TEST_F(Platform, ShutdownRequestsAreCheckedAndRecorded) {
    // The recorded requests outlive a single test, so the list is emptied before they are counted.
    win32::clear_shutdown_requests();
    EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0));  // privilege present but disabled
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_TRUE(ExitWindowsEx(EWX_LOGOFF, 0));  // logging off needs none
    // Changes the process token, which the two local requests below depend on.
    ASSERT_EQ(enable_privilege(SE_SHUTDOWN_NAME), ERROR_SUCCESS);
    EXPECT_TRUE(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0x00040002));
    // A writable string, since the function takes a non-const pointer. The quotes and the line end
    // are there to exercise the escaping in the log.
    std::u16string msg = u"Neustart \"jetzt\"\r\n";
    EXPECT_TRUE(InitiateSystemShutdownExW(nullptr, msg.data(), 30, FALSE, TRUE, 0));
    std::u16string other = u"OTHERPC";
    // The privilege is enabled by now, so the refusal comes from naming another machine.
    EXPECT_FALSE(InitiateSystemShutdownExW(other.data(), nullptr, 0, TRUE, TRUE, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    const auto reqs = win32::shutdown_requests();
    // Five calls were made and two refused; refused calls leave no record. Index 0 is the logoff,
    // 1 the reboot and 2 the request with the message.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].flags, EWX_REBOOT | EWX_FORCE);
    EXPECT_TRUE(reqs[2].reboot);
    EXPECT_EQ(reqs[2].message, msg);
    // The log has one line for each accepted request, in call order. The flags 6 are EWX_REBOOT
    // (2) plus EWX_FORCE (4). Quotes, CR and LF in the message are escaped, so a message cannot
    // split its line.
    const std::vector<std::string> expected = {
        "ExitWindowsEx flags=0x00000000 reason=0x00000000",
        "ExitWindowsEx flags=0x00000006 reason=0x00040002",
        "InitiateSystemShutdownExW reboot=1 force=0 timeout=30 reason=0x00000000 message=\"Neustart \\\"jetzt\\\"\\r\\n\"",
    };
    EXPECT_EQ(win32::read_shutdown_log(root_), expected);
}

TEST(Messages, SystemTextsEndInCrLf) {
    struct Case {
        DWORD code;
        const char16_t* text;
    } cases[] = {
        {ERROR_SUCCESS, u"The operation completed successfully.\r\n"},
        {ERROR_ACCESS_DENIED, u"Access is denied.\r\n"},
        {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified.\r\n"},
        {ERROR_NOT_ALL_ASSIGNED, u"Not all privileges or groups referenced are assigned to the caller.\r\n"},
        {ERROR_DEVICE_IN_USE, u"The device is in use by an active process and cannot be disconnected.\r\n"},
    };
    for (const Case& c : cases) {
        WCHAR buf[256];
        // The size is given in characters and the returned length leaves out the terminator, so
        // buf and n together give exactly the text with its CR LF.
        const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, c.code, 0,
                                       buf, 256, nullptr);
        EXPECT_EQ(std::u16string(buf, n), c.text) << c.code;
    }
    WCHAR small[8];
    // The text has 19 characters with its CR LF. It does not fit into 8, and the call fails with 0
    // instead of returning a cut text.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, small, 8, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    WCHAR buf[64];
    // A code with no system text is an error as well; no generic message takes its place.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xE0001234, 0, buf, 64, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);

    LPWSTR alloc = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
    // hence the cast. The size 0 is then a minimum, not a limit. The caller owns the text and
    // frees it with LocalFree, which returns null on success.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                                   ERROR_INVALID_HANDLE, 0, reinterpret_cast<LPWSTR>(&alloc), 0, nullptr);
    ASSERT_NE(alloc, nullptr);
    EXPECT_EQ(std::u16string(alloc, n), u"The handle is invalid.\r\n");
    EXPECT_EQ(LocalFree(alloc), nullptr);
}

TEST_F(Platform, FoldersMapIntoTheMachineRoot) {
    WCHAR buf[MAX_PATH];
    // The path has 19 characters. Too small a buffer returns 20, success returns 19, so a caller
    // recognises failure by a result larger than its buffer.
    EXPECT_EQ(GetSystemDirectoryW(buf, 5), 20u);  // the size needed, with the terminator
    EXPECT_EQ(GetSystemDirectoryW(buf, MAX_PATH), 19u);
    EXPECT_EQ(std::u16string(buf), u"C:\\Windows\\System32");
    EXPECT_EQ(GetWindowsDirectoryW(buf, MAX_PATH), 10u);

    describe("[user]\nname=Anna\n");
    // The create flag makes the folder on the host, which the directory check below confirms. The
    // case-blind lookups further down rely on it too: "ANNA\appdata" can only match entries that
    // exist.
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, buf), S_OK);
    EXPECT_EQ(std::u16string(buf), u"C:\\Users\\Anna\\AppData\\Roaming");
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "drive_c/Users/Anna/AppData/Roaming"));
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, 0, buf), S_OK);
    EXPECT_EQ(std::u16string(buf), u"C:\\Users\\Public\\Documents");
    // An unknown folder number is refused through the returned HRESULT.
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7777, nullptr, 0, buf), E_INVALIDARG);

    // Existing entries are found ignoring case; new ones keep the spelling.
    struct Case {
        const char16_t* win;
        std::filesystem::path host;
    } cases[] = {
        {u"c:\\users\\ANNA\\appdata\\New.txt", root_ / "drive_c/Users/Anna/AppData/New.txt"},
        {u"C:/Users/./x/../Anna", root_ / "drive_c/Users/Anna"},
        {u"C:\\..\\..\\Windows", root_ / "drive_c/Windows"},
        {u"D:\\", root_ / "drive_d"},
        {u"relative\\path", {}},
        {u"\\\\server\\share", {}},
        {u"\\\\.\\device", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(win32::host_path(c.win), c.host) << base::to_utf8(c.win);
    // The way back: drive_c becomes "C:", and a bare drive folder keeps its final backslash. A
    // host path below no drive folder has no Windows name, even when it lies inside the machine
    // root, as registry.db does.
    EXPECT_EQ(win32::windows_path(root_ / "drive_c/Users/Anna/Documents"), u"C:\\Users\\Anna\\Documents");
    EXPECT_EQ(win32::windows_path(root_ / "drive_e"), u"E:\\");
    EXPECT_EQ(win32::windows_path("/etc/passwd"), std::nullopt);
    EXPECT_EQ(win32::windows_path(root_ / "registry.db"), std::nullopt);
}

TEST(Clocks, SystemTimeConversions) {
    // SYSTEMTIME puts the day of the week before the day, so {2000, 2, 2, 29} is Tuesday, 29
    // February 2000. In that row 12345678 units of 100 ns are 1.2345678 s, which gives second 1
    // and millisecond 234.
    struct Case {
        int64_t file_time;
        SYSTEMTIME st;
    } cases[] = {
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
        {machine::kDefaultVirtualStartFileTime, {2024, 1, 1, 1, 0, 0, 0, 0}},
        {machine::kUnixEpochAsFileTime + 951782400LL * 10000000 + 12345678, {2000, 2, 2, 29, 0, 0, 1, 234}},
        {machine::kUnixEpochAsFileTime + 1735689599LL * 10000000 + 9990000, {2024, 12, 2, 31, 23, 59, 59, 999}},
    };
    for (const Case& c : cases) {
        // A FILETIME is the 64-bit count cut into a low and a high half; the way back below joins
        // them again.
        FILETIME ft{static_cast<DWORD>(c.file_time), static_cast<DWORD>(c.file_time >> 32)};
        SYSTEMTIME st{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        // The record is eight 16-bit fields without padding, so comparing the bytes compares each
        // field, the day of the week included.
        EXPECT_EQ(std::memcmp(&st, &c.st, sizeof st), 0) << c.file_time << " " << st.wYear << "-" << st.wMonth << "-"
                                                         << st.wDay << " dow " << st.wDayOfWeek;
        FILETIME back{};
        ASSERT_TRUE(SystemTimeToFileTime(&st, &back));
        const int64_t b = static_cast<int64_t>((uint64_t{back.dwHighDateTime} << 32) | back.dwLowDateTime);
        // One millisecond is 10,000 units, so the 2000 row loses its last 5,678 units on the way
        // back.
        EXPECT_EQ(b, c.file_time - c.file_time % 10000);  // milliseconds are the finest unit
    }
    // 2023 is no leap year. The conversion must refuse the date, not roll it over to 1 March.
    SYSTEMTIME feb29{2023, 2, 0, 29, 0, 0, 0, 0};
    FILETIME ft{};
    EXPECT_FALSE(SystemTimeToFileTime(&feb29, &ft));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Clocks, ReadTheMachineClock) {
    machine::ClockConfig c;
    c.mode = machine::ClockMode::virtual_time;
    c.utc_offset_minutes = 90;
    machine::clock().reset(c);
    using namespace std::chrono_literals;
    // Virtual time starts at midnight UTC on 1 January 2024, so this gives 00:00:02.510 UTC. The
    // offset of 90 minutes makes it 01:30 local time.
    machine::clock().advance(2510ms);
    SYSTEMTIME local{}, utc{};
    GetLocalTime(&local);
    GetSystemTime(&utc);
    EXPECT_EQ(utc.wHour, 0);
    EXPECT_EQ(utc.wSecond, 2);
    EXPECT_EQ(utc.wMilliseconds, 510);
    EXPECT_EQ(local.wHour, 1);
    EXPECT_EQ(local.wMinute, 30);
    LARGE_INTEGER pc{}, pf{};
    QueryPerformanceCounter(&pc);
    QueryPerformanceFrequency(&pf);
    // 2510 ms at 10,000 counts per millisecond; the counter starts from 0 at the reset.
    EXPECT_EQ(pc.QuadPart, 25'100'000);
    EXPECT_EQ(pf.QuadPart, 10'000'000);
    // 2510 / 15.625 is 160.64, so 160 whole ticks have passed, and 160 * 15.625 is 2500.
    EXPECT_EQ(GetTickCount(), 2500u);  // whole ticks of 15.625 ms
    // Later tests in the same process must not inherit the virtual clock or the offset.
    machine::clock().reset(machine::ClockConfig{});
}

}  // namespace
