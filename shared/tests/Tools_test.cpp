// Tools and GlobDefs: number parsing, Windows version codes, the system
// error exception, privileges and reboot through the recorder, rounding.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "base/winerror.h"
#include "machine/description.h"
#include "shared/GlobDefs.h"
#include "shared/Tools.h"
#include "shared/CollectControls.h"
#include "ui/application.h"
#include "win32/security.h"
#include "win32/shutdown.h"

namespace {

// Positions count from 1. In "1,5,5" the second comma is character 4, and text that ends too early
// reports one past its end, so "1e" gives 3. Leading blanks are skipped but a trailing one is an
// error, and a number too large for a double reports position 1.
TEST(StringToValue, ParsesWithPointOrCommaAndNamesTheStopPosition) {
    struct Case {
        const wchar_t* text;
        double value;        // when pos == 0
        int pos;             // the error's position, 0 for none
    } cases[] = {
        {L"1.5", 1.5, 0},   {L"1,5", 1.5, 0},      {L"-0,25", -0.25, 0}, {L"  7", 7, 0},
        {L"2e3", 2000, 0},  {L"+1.5E-1", 0.15, 0}, {L"1.", 1, 0},        {L".5", 0.5, 0},
        {L"1,5,5", 0, 4},   {L"a", 0, 1},          {L"", 0, 1},          {L"12a", 0, 3},
        {L"1 ", 0, 2},      {L"1e", 0, 3},         {L"-", 0, 2},         {L"1,5x", 0, 4},
        {L",", 0, 2},       {L"1e999", 0, 1},
    };
    for (const Case& c : cases) {
        if (c.pos == 0) {
            // The wide text is narrowed character by character for the failure message, which
            // works because the cases are plain ASCII.
            EXPECT_DOUBLE_EQ(StringToValue(c.text), c.value) << std::string(c.text, c.text + wcslen(c.text));
            continue;
        }
        try {
            StringToValue(c.text);
            ADD_FAILURE() << "no error for " << std::string(c.text, c.text + wcslen(c.text));
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), L"StringToValue: Conversion Error at Position " + std::to_wstring(c.pos))
                << std::string(c.text, c.text + wcslen(c.text));
        }
    }
}

// Gives a test its own simulated machine, described as INI text, and puts the empty description
// back afterwards.
class WithDescription : public ::testing::Test {
protected:
    void describe(const std::string& ini) {
        machine::set_description(machine::Description::parse(ini));
        // The token is reset after the new description is in place, so the user rights of one case
        // do not carry over to the next.
        win32::reset_process_token();
    }
    // The description is shared by the whole process; without this, later tests would run on the
    // last machine described here.
    void TearDown() override { describe(""); }
};

using WinVersion = WithDescription;

// A missing platform_id selects the NT codes, as 4.0 shows: code 4 without it and 1 with
// platform_id=1. Product types 2 and 3 take a separate code, which is one higher than the plain
// one for 6.0 (9 against 8) but one lower for 6.1 to 6.3. Major version 10 ignores the product
// type and splits at build 22000.
TEST_F(WinVersion, CodesFromTheVersionRecord) {
    struct Case {
        const char* windows;  // the [windows] section's keys
        int code;             // -1: left unchanged
        DWORD build;
    } cases[] = {
        {"major=4\nminor=0\nplatform_id=1\nbuild=950", 1, 950},
        {"major=4\nminor=10\nplatform_id=1\nbuild=1998", 2, 1998},
        {"major=4\nminor=90\nplatform_id=1\nbuild=3000", 3, 3000},
        {"major=4\nminor=0\nbuild=1381", 4, 1381},
        {"major=4\nminor=0\nplatform_id=0\nbuild=1", -1, 1},
        {"major=4\nminor=3\nbuild=1", -1, 1},
        {"major=5\nminor=0\nbuild=2195", 5, 2195},
        {"major=5\nminor=1\nbuild=2600", 6, 2600},
        {"major=5\nminor=2\nbuild=3790", 7, 3790},
        {"major=5\nminor=3\nbuild=1", -1, 1},
        {"major=6\nminor=0\nbuild=6002", 8, 6002},
        {"major=6\nminor=0\nbuild=6002\nproduct_type=3", 9, 6002},
        {"major=6\nminor=1\nbuild=7601", 11, 7601},
        {"major=6\nminor=1\nbuild=7601\nproduct_type=2", 10, 7601},
        {"major=6\nminor=2\nbuild=9200", 13, 9200},
        {"major=6\nminor=2\nbuild=9200\nproduct_type=3", 12, 9200},
        {"major=6\nminor=3\nbuild=9600", 15, 9600},
        {"major=6\nminor=3\nbuild=9600\nproduct_type=3", 14, 9600},
        {"major=6\nminor=4\nbuild=9841", -1, 9841},
        {"major=10\nbuild=19045", 16, 19045},
        {"major=10\nbuild=21999", 16, 21999},
        {"major=10\nbuild=22000", 17, 22000},
        {"major=10\nbuild=26100\nproduct_type=3", 17, 26100},
        {"major=3\nminor=51\nbuild=528", 0, 528},
        {"major=11\nbuild=30000", 0, 30000},
    };
    for (const Case& c : cases) {
        describe(std::string("[windows]\n") + c.windows + "\n");
        // 99 is not a result of any case, so it shows whether the function wrote the code. An
        // unknown minor version leaves it untouched, while major versions 3 and 11 set it to 0.
        int code = 99;
        DWORD build = 0;
        EXPECT_TRUE(GetWinVersion(code, build)) << c.windows;
        EXPECT_EQ(code, c.code < 0 ? 99 : c.code) << c.windows;
        EXPECT_EQ(build, c.build) << c.windows;
    }
    // InitGlobDefs fills globals: the version text, the same text without its dots, and the
    // Windows code, which is 17 here because 22631 is at least 22000. A second call replaces the
    // version text.
    describe("[windows]\nmajor=10\nbuild=22631\n");
    InitGlobDefs(kControlPanelVersion);
    EXPECT_EQ(sVersion, L"4.5.4.0");
    EXPECT_EQ(sVersionDigits, L"4540");
    EXPECT_EQ(WinVersionCode, 17);
    InitGlobDefs(kServiceVersion);
    EXPECT_EQ(sVersion, L"4.5.2.0");
}

TEST(ESystem, MessagesCarryTheSystemText) {
    // The constructor joins prefix and system text directly, so the prefix brings its own
    // separator; CheckSys below puts a line break between them.
    const ESystem a(L"Open failed: ", ERROR_ACCESS_DENIED);
    EXPECT_EQ(a.Error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(a.Message(), L"Open failed: Access is denied.");

    // CheckSys takes true as failure and reads the thread's last error, so the error must be set
    // directly before the call, with no other system call between.
    SetLastError(ERROR_FILE_NOT_FOUND);
    try {
        CheckSys(true, L"Load");
        ADD_FAILURE() << "CheckSys did not raise";
    } catch (const ESystem& e) {
        EXPECT_EQ(e.Error, ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(e.Message(), L"Load\r\nThe system cannot find the file specified.");
    }
    EXPECT_NO_THROW(CheckSys(false, L"never"));

    SetLastError(ERROR_BROKEN_PIPE);
    EXPECT_EQ(GetLastErrorText(), L"The pipe has been ended.");
    // A code without a system text falls back to showing the number in decimal and hex, so the
    // message is never empty.
    SetLastError(0xE0001234);
    EXPECT_EQ(GetLastErrorText(), L"Unknown error 3758101044 (0xE0001234).");
}

TEST(Tools, HandlesAndSystemFolder) {
    // Win32 functions report failure with null or with INVALID_HANDLE_VALUE, depending on the
    // function, so both must count as no handle.
    EXPECT_FALSE(IsValidHandle(nullptr));
    EXPECT_FALSE(IsValidHandle(INVALID_HANDLE_VALUE));
    EXPECT_TRUE(IsValidHandle(reinterpret_cast<HANDLE>(uintptr_t{0x40000004})));
    EXPECT_EQ(GetWindowsSystemFolder(), L"C:\\Windows\\System32");
}

using Privileges = WithDescription;

// An empty user section and elevated=0 both leave the shutdown privilege available. An explicit
// privileges list without it takes it away; then SetPrivilege and Reboot both return false and
// nothing is recorded.
TEST_F(Privileges, RebootGoesThroughTheRecorder) {
    struct Case {
        const char* user;
        bool granted;
    } cases[] = {
        {"", true},
        {"elevated=0", true},
        {"privileges=SeChangeNotifyPrivilege", false},
    };
    for (const Case& c : cases) {
        describe(std::string("[user]\n") + c.user + "\n");
        // Recorded requests pile up across cases, so they are cleared before the exact count is
        // checked.
        win32::clear_shutdown_requests();
        EXPECT_EQ(SetPrivilege(L"SeShutdownPrivilege", true), c.granted) << c.user;
        EXPECT_EQ(Reboot(), c.granted) << c.user;
        const auto reqs = win32::shutdown_requests();
        // An assertion that ends the test on a mismatch, because reqs[0] is read next and must
        // exist.
        ASSERT_EQ(reqs.size(), c.granted ? 1u : 0u) << c.user;
        if (c.granted) {
            EXPECT_EQ(reqs[0].flags, EWX_FORCE | EWX_REBOOT);
        }
    }
    describe("");
    EXPECT_FALSE(SetPrivilege(L"SeNoSuchPrivilege", true));
    // Read straight after the failed call, since later calls may overwrite the last error.
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
    EXPECT_TRUE(SetPrivilege(L"SeShutdownPrivilege", true));
    EXPECT_TRUE(SetPrivilege(L"SeShutdownPrivilege", false));
    EXPECT_FALSE(win32::process_token()->privilege_enabled(u"SeShutdownPrivilege"));
    // Succeeds although the privilege was switched off just before, so this function has to enable
    // it by itself.
    EXPECT_TRUE(ExitWindowsWithPrivilege(EWX_FORCE | EWX_SHUTDOWN));
    EXPECT_EQ(win32::shutdown_requests().back().flags, EWX_FORCE | EWX_SHUTDOWN);
    win32::clear_shutdown_requests();
}

// Ties go to the even neighbour: 0.5 gives 0, 1.5 gives 2 and 2.5 gives 2 again. At 1e15 a double
// still holds the half exactly, so that case is a true tie as well.
TEST(GlobDefs, RoundHalvesToEven) {
    struct Case {
        double x;
        int64_t r;
    } cases[] = {{0.5, 0},   {1.5, 2},   {2.5, 2},    {-0.5, 0},  {-1.5, -2}, {-2.5, -2},
                 {2.4999, 2}, {2.5001, 3}, {1e15 + 0.5, 1000000000000000}, {-7.0, -7}};
    for (const Case& c : cases) EXPECT_EQ(Round(c.x), c.r) << c.x;
    // NaN and values outside the 64-bit range must throw; a plain C++ cast of them would be
    // undefined behaviour.
    for (double bad : {std::nan(""), 1e300, -1e300, std::numeric_limits<double>::infinity()})
        EXPECT_THROW(Round(bad), EInvalidOp) << bad;
}

TEST(Tools, CollectControlsSearchesOnlyInsideOtherClasses) {
    // Qt needs an application object before the first widget is created.
    ui::application();
    QWidget root;
    auto* b1 = new QPushButton(&root);
    auto* panel = new QWidget(&root);
    auto* b2 = new QPushButton(panel);
    auto* label = new QLabel(panel);
    auto* b3 = new QPushButton(b1);  // inside a button: not searched
    (void)label;
    (void)b3;
    std::vector<QPushButton*> found;
    // The search goes down into the plain panel, passes over the label and stops at each button it
    // finds. Results follow the order of the children, b1 before b2. The root owns all the widgets
    // and frees them at the end of the test.
    CollectControls(&root, found);
    EXPECT_EQ(found, (std::vector<QPushButton*>{b1, b2}));
}

}  // namespace
