/*
 * Checks the indented step log: the text and order of its lines, the returned indexes and levels,
 * and the time stamps. The fixture replaces the machine's clock with a virtual one that starts at
 * a fixed time and moves only by tick(), so stamps can be compared exactly.
 */
#include "setup/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "machine/clock.h"
#include "base/build_paths.h"

using namespace std::chrono_literals;

namespace {

// 2024-06-21 07:59:58.250 UTC; local time is two hours later.
constexpr int64_t kStart = 133634303982500000LL;

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine::ClockConfig c;
        c.mode = machine::ClockMode::virtual_time;
        c.start_file_time = kStart;
        c.utc_offset_minutes = 120;
        machine::clock().reset(c);
    }
    // The clock is shared by the whole program, so the default settings are put back for other
    // tests.
    void TearDown() override { machine::clock().reset(machine::ClockConfig{}); }
    static void tick(std::chrono::milliseconds d) { machine::clock().advance(d); }
};

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST_F(LogTest, NestedStepsMatchTheGoldenFile) {
    TStringListLog log;
    EXPECT_EQ(log.Add(L"Setup started"), 0);
    EXPECT_EQ(log.Push(L"Removing device \"PCI\\VEN_1D5A&DEV_4980\\0\" ... "), 0);
    EXPECT_EQ(log.Push(L"Create Command Interface ... "), 1);
    tick(1500ms);
    EXPECT_EQ(log.Push(L"Command::Create - Create Pipes ... "), 2);
    // Add returns the line's index, here 4 after four earlier lines, while Push returns the level
    // it opens.
    EXPECT_EQ(log.Add(L"Command::Create Input Pipe Ok."), 4);
    EXPECT_EQ(log.Pop(L"Ok."), 1);                // repeats the step's line
    EXPECT_EQ(log.Push(L"Command::Exec \"chcp\" ... "), 2);
    tick(7ms);
    EXPECT_EQ(log.Pop(L"Ok."), 1);                // nothing between: appended
    tick(61234ms);
    EXPECT_EQ(log.Pop(L"Ok."), 0);
    EXPECT_EQ(log.Pop(L"OK."), -1);
    EXPECT_EQ(log.Push(L"Install ... "), 0);
    EXPECT_EQ(log.Push(L"inner ... "), 1);
    EXPECT_EQ(log.Push(L"innermost ... "), 2);
    EXPECT_EQ(log.Add(L"pnputil /add-driver"), 12);
    // Level 2 is closed before level 1 and each gets its own line, 13 and 14; the result is the
    // level still open.
    EXPECT_EQ(log.Pop(L"FAILED.", 1), 0);         // closes levels 2 and 1
    EXPECT_EQ(log.Pop(L"FAILED.", 1), -1);        // level 1 is no longer open
    EXPECT_EQ(log.Pop(L"FAILED.", -1), -1);       // nor is a negative one
    EXPECT_EQ(log.Pop(L"FAILED."), -1);           // closes level 0
    EXPECT_EQ(log.Pop(L"nothing open"), -1);
    // Index 15 is the line that closes level 0. The refused calls to Pop and the one appended
    // "Ok." added no lines.
    EXPECT_EQ(log.Count(), 16);

    // Depth 3: the time stamp, then six blanks.
    const std::wstring deep = log.GetLine(4);
    EXPECT_EQ(deep.substr(22, 7), L"      C");

    // The process id keeps test programs running at the same time from sharing a file.
    const auto file = std::filesystem::temp_directory_path() / ("setup_log_" + std::to_string(::getpid()) + ".log");
    log.SaveToFile(base::to_wide(file.string()));
    const std::string saved = read_file(file);
    std::filesystem::remove(file);
    EXPECT_EQ(saved, read_file(std::string(base::build_path("SETUP_TEST_DATA")) + "/log_nested.txt"));
}

TEST_F(LogTest, TimestampFollowsTheClockAndTimeSeparator) {
    TStringListLog log;
    log.Add(L"a");
    tick(999ms);
    rtl::FormatSettings.TimeSeparator = L'.';
    log.Add(L"b");
    // The setting is global, so it is put back before the checks.
    rtl::FormatSettings.TimeSeparator = L':';
    EXPECT_EQ(log.GetLine(0), L"20240621.09:59:58:250 a");
    EXPECT_EQ(log.GetLine(1), L"20240621.09.59.59.249 b");
    // An index past the last line gives an empty text, not an error.
    EXPECT_EQ(log.GetLine(2), L"");
}

}  // namespace
