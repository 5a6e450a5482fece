/*
 * Runs a real command interpreter through TCmd and checks output, logs, time limits and the end of
 * the processes. A small child program supplies exit codes, long waits and bulk error output,
 * while /proc shows which processes are still alive. Tests that end an interpreter take its
 * process id first, because the object holding it is gone when they look. Waits are polled up to a
 * limit, so a hang becomes a failure.
 */
#include "child/child_marker.h"
#include "setup/cmd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "base/build_paths.h"

using rtl::TStringList;
using namespace std::chrono_literals;

namespace {

const std::wstring kChild = base::to_wide(std::string(base::build_path("SETUP_TEST_CHILD")));

// /proc/<pid>/stat: the state and the parent of a process; false once it
// is gone.
bool proc_stat(long pid, char& state, long& ppid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    // The process name stands in parentheses and may itself contain blanks or parentheses, so
    // fields are counted from the last one. In "1234 (a b) S 1200 ..." the state is 2 characters
    // after it and the parent id 4.
    const size_t close = s.rfind(')');
    if (close == std::string::npos || close + 4 >= s.size()) return false;
    state = s[close + 2];
    ppid = std::strtol(s.c_str() + close + 4, nullptr, 10);
    return true;
}

bool running(long pid) {
    char state;
    long ppid;
    // A zombie keeps its /proc entry until its parent collects it, but it has ended and counts as
    // such here.
    return proc_stat(pid, state, ppid) && state != 'Z' && state != 'X';
}

bool ends_within(long pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running(pid))
        if (std::chrono::steady_clock::now() > end) return false;
        else std::this_thread::sleep_for(10ms);
    return true;
}

// A running child of pid; 0 when none appears within the limit.
long child_of(long pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            // Names that are not numbers, such as "meminfo", give 0 and are skipped.
            const long p = std::strtol(e.path().filename().c_str(), nullptr, 10);
            char state;
            long ppid;
            if (p > 0 && proc_stat(p, state, ppid) && ppid == pid && state != 'Z') return p;
        }
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

bool logged(const TStringListLog& log, const std::wstring& text) {
    for (const auto& l : log.Lines())
        if (l.find(text) != std::wstring::npos) return true;
    return false;
}

int count_logged(const TStringListLog& log, const std::wstring& text) {
    int n = 0;
    // Counts lines, not occurrences: each comparison adds 0 or 1.
    for (const auto& l : log.Lines()) n += l.find(text) != std::wstring::npos;
    return n;
}

// Sets an environment variable for the life of the object and then restores it. Declare it before
// the TCmd it is meant for: the variable is then in place when the interpreter starts, and is
// restored after that object is destroyed.
class EnvOverride {
public:
    EnvOverride(const char16_t* name, const std::wstring& value) : name_(name) {
        std::u16string old(4096, u'\0');
        const DWORD n = GetEnvironmentVariableW(name, old.data(), 4096);
        had_ = n > 0;
        old.resize(n);
        old_ = old;
        SetEnvironmentVariableW(name, base::to_u16(value).c_str());
    }
    // Passing null deletes a variable that did not exist before.
    ~EnvOverride() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char16_t* name_;
    std::u16string old_;
    bool had_;
};

TEST(Cmd, StartsTheInterpreterAndEndsItWithTheObject) {
    TStringListLog log;
    TStringList out, err;
    long pid;
    {
        TCmd cmd(&out, &err, &log, 20000);
        // The value after a complete start. MissingInterpreterStopsAfterThePipes shows 0x01 when
        // only the pipes were made.
        EXPECT_EQ(cmd.State, 0x07);
        EXPECT_EQ(cmd.CmdCodePage, 850);
        pid = static_cast<long>(cmd.ProcessInfo.dwProcessId);
        EXPECT_TRUE(running(pid));
    }
    EXPECT_TRUE(ends_within(pid, 5s));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), L"Microsoft Windows [Version 10.0.19045]");
    EXPECT_EQ(out.back(), L"Active code page: 850");
    EXPECT_TRUE(err.empty());
    for (const wchar_t* line : {L"Command::Create Input Pipe Ok.", L"Command::Create Error Pipe Ok.",
                                L"Command::Create - Create Pipes ... Ok.", L"Command::Create - Initilize ... Ok."})
        EXPECT_TRUE(logged(log, line)) << base::to_utf8(std::wstring(line));
}

// All rows share one interpreter and depend on their order: an exit code set by one row is read
// with %errorlevel% in the next, and the code page set first affects the later text. 70000 shows
// that codes above 16 bits survive.
TEST(Cmd, RunsCommandsOneAtATime) {
    TStringListLog log;
    TCmd cmd(&log, 20000);
    ASSERT_EQ(cmd.State, 0x07);
    struct Case {
        std::wstring cmd;
        TStringList out;
        TStringList err;
    } cases[] = {
        {L"chcp 1250", {L"Active code page: 1250"}, {}},
        {kChild + L" exit 3010", {}, {}},
        {L"echo %errorlevel%", {L"3010"}, {}},
        {kChild + L" exit 70000", {}, {}},
        {L"echo %ERRORLEVEL%", {L"70000"}, {}},
        {kChild + L" exit 0", {}, {}},
        {L"echo %errorlevel% %NO_SUCH_VARIABLE%", {L"0 %NO_SUCH_VARIABLE%"}, {}},
        // Through ANSI into code page 1250: "Æ" is not in 1250, "Ł" not in ANSI.
        {L"echo Größe – Æ Ł", {L"Größe – ? ?"}, {}},
        {L"EXIT ", {}, {}},                        // not passed on: the interpreter stays
        {L"prompt", {}, {}},
        {L" Powershell", {}, {}},
        {L"echo still here", {L"still here"}, {}},
        {L"echo.", {L""}, {}},
        {L"nosuchprogram /x", {},
         {L"'nosuchprogram' is not recognized as an internal or external command,",
          L"operable program or batch file."}},
        {L"echo %errorlevel%", {L"9009"}, {}},
    };
    int warnings = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(base::to_utf8(c.cmd));
        TStringList out, err;
        EXPECT_TRUE(cmd.Exec(c.cmd, &out, &err));
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        // The log is never cleared, so the count is a running total. "echo." yields one empty line
        // and adds nothing; "nosuchprogram" writes only to the error list and adds one.
        warnings += c.out.empty();
        EXPECT_EQ(count_logged(log, L"Command::Exec: WARNING - no output."), warnings);
    }
    EXPECT_EQ(cmd.CmdCodePage, 1250);
    EXPECT_TRUE(logged(log, L"Command::Exec \"echo %errorlevel%\" ... Ok."));
    EXPECT_FALSE(logged(log, L"\"EXIT \""));
}

TEST(Cmd, OutputArrivingByteByByte) {
    // The interpreter's output reaches us one byte at a time, so the prompt
    // marker arrives in pieces.
    EnvOverride comspec(u"ComSpec", kChild);
    // The child, started without arguments as ComSpec, runs this program and passes its output on
    // slowly. Both variables must be set before the TCmd is created.
    EnvOverride target(u"ZX_TRICKLE_TARGET", base::to_wide(std::string(base::build_path("SETUP_TEST_CMD"))));
    TStringListLog log;
    TCmd cmd(&log, 20000);
    ASSERT_EQ(cmd.State, 0x07);
    EXPECT_EQ(cmd.CmdCodePage, 850);
    TStringList out;
    EXPECT_TRUE(cmd.Exec(L"chcp 1250", &out, nullptr));
    EXPECT_EQ(out, TStringList{L"Active code page: 1250"});
    EXPECT_EQ(cmd.CmdCodePage, 1250);
    out.clear();
    EXPECT_TRUE(cmd.Exec(kChild + L" exit 3010", &out, nullptr));
    EXPECT_TRUE(cmd.Exec(L"echo %errorlevel%", &out, nullptr));
    EXPECT_EQ(out, TStringList{L"3010"});
}

TEST(Cmd, LargeErrorOutputDoesNotStopTheCommand) {
    TStringListLog log;
    TCmd cmd(&log, 20000);
    ASSERT_EQ(cmd.State, 0x07);
    TStringList out, err;
    // The child writes 102400 bytes of error text before "done", more than the 65536 a Linux pipe
    // holds by default. If the error pipe were not drained while waiting for output, the child
    // would block and "done" would never come.
    EXPECT_TRUE(cmd.Exec(kChild + L" stderr 102400", &out, &err));
    EXPECT_EQ(out, TStringList{L"done"});
    // 102400 bytes in lines of 100, each 98 letters and a line end, make 1024.
    ASSERT_EQ(err.size(), 1024u);
    for (const auto& l : err) ASSERT_EQ(l, std::wstring(98, L'e'));
    // Without a list for it the error text is read and dropped.
    out.clear();
    EXPECT_TRUE(cmd.Exec(kChild + L" stderr 102400", &out, nullptr));
    EXPECT_EQ(out, TStringList{L"done"});
}

TEST(Cmd, InterpreterKilledMidCommand) {
    TStringListLog log;
    // The long limit keeps a timeout out of this test: returning within 30 s means that the end of
    // the interpreter itself was noticed.
    auto cmd = std::make_unique<TCmd>(&log, 120000);
    ASSERT_EQ(cmd->State, 0x07);
    const long interpreter = static_cast<long>(cmd->ProcessInfo.dwProcessId);
    long grandchild = 0;
    // Exec blocks this thread, so a second one has to find the child and end the interpreter.
    std::thread killer([&] {
        grandchild = child_of(interpreter, 20s);
        // Its first line is in the pipe once the marker exists; then give
        // the reader time to take it.
        const auto marker = printed_marker(grandchild);
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        std::filesystem::remove(marker);
        std::this_thread::sleep_for(500ms);
        // The exit code 1 given here is the one expected in the log message below.
        TerminateProcess(cmd->ProcessInfo.hProcess, 1);
    });
    TStringList out;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = cmd->Exec(kChild + L" pid-sleep 60000", &out, nullptr);
    // Must come before any ASSERT: returning with the thread still joinable would end the whole
    // program. It also makes reading grandchild valid, as the other thread writes it.
    killer.join();
    EXPECT_FALSE(ok);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    ASSERT_NE(grandchild, 0);
    EXPECT_EQ(out, TStringList{L"PID " + std::to_wstring(grandchild)});
    EXPECT_TRUE(logged(log, L"Command::Exec ERROR - the command interpreter has ended (exit code 1)."));
    EXPECT_TRUE(logged(log, L"Reading Output Pipe ... FAILED. The pipe has been ended."));
    // Ending the interpreter does not end the program it started; destroying the TCmd has to do
    // that, as checked next.
    EXPECT_TRUE(running(grandchild));
    cmd.reset();
    EXPECT_TRUE(ends_within(interpreter, 5s));
    EXPECT_TRUE(ends_within(grandchild, 5s));
}

TEST(Cmd, CommandOverTheTimeLimit) {
    TStringListLog log;
    auto cmd = std::make_unique<TCmd>(&log, 800);
    ASSERT_EQ(cmd->State, 0x07);
    const long interpreter = static_cast<long>(cmd->ProcessInfo.dwProcessId);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(cmd->Exec(kChild + L" pid-sleep 60000", nullptr, nullptr));
    const auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that Exec waited out its 800 ms; the upper one is generous for slow
    // machines.
    EXPECT_GE(took, 800ms);
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(logged(log, L"Command::Exec ERROR - no prompt of the command interpreter within 800 ms."));
    EXPECT_TRUE(logged(log, L"FAILED. This operation returned because the timeout period expired."));
    // The command is still running after Exec has given up. Only the reset below ends it, together
    // with the interpreter.
    const long grandchild = child_of(interpreter, 5s);
    ASSERT_NE(grandchild, 0);
    cmd.reset();
    EXPECT_TRUE(ends_within(interpreter, 5s));
    EXPECT_TRUE(ends_within(grandchild, 5s));
}

TEST(Cmd, MissingInterpreterStopsAfterThePipes) {
    EnvOverride comspec(u"ComSpec", L"/nonexistent/cmd");
    TStringListLog log;
    TCmd cmd(&log);
    EXPECT_EQ(cmd.State, 0x01);
    EXPECT_TRUE(logged(log, L"Command::Create - Create Process \"/nonexistent/cmd\" ... FAILED. "
                            L"The system cannot find the file specified."));
    // Without an interpreter Exec answers false and logs the reason; it does not throw.
    EXPECT_FALSE(cmd.Exec(L"chcp", nullptr, nullptr));
    EXPECT_TRUE(logged(log, L"Command::Exec \"chcp\" FAILED. No command interpreter."));
}

TEST(Cmd, WorksWithoutALog) {
    TCmd cmd(nullptr, 20000);
    ASSERT_EQ(cmd.State, 0x07);
    TStringList out;
    EXPECT_TRUE(cmd.Exec(L"echo no log", &out, nullptr));
    EXPECT_EQ(out, TStringList{L"no log"});
}

}  // namespace
