/*
 * Runs real host programs through the Windows process, pipe, environment and job calls and checks
 * what a Windows program would see. Pipe and Child own their handles, so a test that stops early
 * still cleans up, and start() hands the pipe ends to the new process. Output is read until the
 * pipe breaks, which requires the test to close its own copy of the write end after the start. The
 * job tests also look at the process states in /proc, because they follow processes to which they
 * hold no handle.
 */
#include "win32/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/text.h"
#include "win32/pipe.h"

using namespace std::chrono_literals;

namespace {

// Owns both ends. They are inheritable unless asked otherwise, so that a child can receive them.
struct Pipe {
    HANDLE rd = nullptr, wr = nullptr;
    explicit Pipe(bool inherit = true) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, inherit};
        EXPECT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
    }
    ~Pipe() {
        if (rd) CloseHandle(rd);
        if (wr) CloseHandle(wr);
    }
    // The null marks the end as closed and keeps the destructor from closing it a second time.
    void close_rd() { CloseHandle(rd), rd = nullptr; }
    void close_wr() { CloseHandle(wr), wr = nullptr; }
    // Everything up to the end of the pipe.
    std::string drain() {
        // Blocks until the last write end is gone, the child's as well as the test's own. Call
        // close_wr() first, or this never returns.
        std::string all;
        char buf[256];
        DWORD n;
        while (ReadFile(rd, buf, sizeof buf, &n, nullptr)) all.append(buf, n);
        EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
        return all;
    }
};

// Owns a started process and kills it on destruction, so a failed assertion does not leave a
// "sleep 30" behind. After a normal end the kill merely fails. A test that closes the handles
// itself must set started to false.
struct Child {
    PROCESS_INFORMATION pi{};
    bool started = false;
    ~Child() {
        if (!started) return;
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    DWORD wait() {
        // The limit turns a hanging child into a test failure instead of a stuck run.
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 10000), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        return code;
    }
};

// Starts the command line with the three handles (nullptr: the caller's).
bool start(Child& c, std::u16string cmdline, HANDLE in, HANDLE out, HANDLE err, DWORD flags = 0,
           const char16_t* app = nullptr, const char16_t* dir = nullptr) {
    // The command line is taken by value because CreateProcessW wants a writable buffer.
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (in || out || err) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in;
        si.hStdOutput = out;
        si.hStdError = err;
    }
    // An empty command line is passed as null, which leaves the application path alone to name the
    // program. Handle inheritance is on, so the inherit flag of each handle decides what the child
    // gets.
    c.started = CreateProcessW(app, cmdline.empty() ? nullptr : cmdline.data(), nullptr, nullptr, TRUE, flags,
                               nullptr, dir, &si, &c.pi);
    return c.started;
}

// The host state of a process ('R', 'S', 'Z', ...); 0 once it is gone.
char state_of(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    // The line reads "pid (name) state ...". The name may itself contain spaces and brackets, so
    // the last ")" is the one that closes it, and the state stands two characters after. A missing
    // process gives an empty text and so 0.
    const size_t close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() ? s[close + 2] : 0;
}

bool alive(long pid) {
    // A zombie has ended and merely waits to be reaped, so it does not count as alive.
    const char state = state_of(pid);
    return state != 0 && state != 'Z';
}

// Waits until the process is gone (reaped); false after the limit.
bool gone_within(long pid, std::chrono::milliseconds limit) {
    // Stricter than alive(): a zombie still counts as present here, so this tests the reaping and
    // not just the end.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (state_of(pid) != 0)
        if (std::chrono::steady_clock::now() > end) return false;
        else std::this_thread::sleep_for(10ms);
    return true;
}

TEST(Pipe, PeekReadAndBrokenEnds) {
    Pipe p;
    DWORD n = 0, total = 0;
    EXPECT_TRUE(PeekNamedPipe(p.rd, nullptr, 0, nullptr, &total, nullptr));
    EXPECT_EQ(total, 0u);
    ASSERT_TRUE(WriteFile(p.wr, "abcde", 5, &n, nullptr));
    EXPECT_EQ(n, 5u);
    char buf[8] = {};
    // Copies at most 2 bytes and removes none; the total still reports all 5.
    EXPECT_TRUE(PeekNamedPipe(p.rd, buf, 2, &n, &total, nullptr));
    EXPECT_EQ(std::string(buf, n), "ab");
    EXPECT_EQ(total, 5u);
    // Asks for 3 bytes and gets 2, although 5 are waiting. A read may come back short, so callers
    // have to go by n.
    EXPECT_TRUE(ReadFile(p.rd, buf, 3, &n, nullptr));  // peeked bytes come first
    EXPECT_EQ(std::string(buf, n), "ab");
    EXPECT_TRUE(ReadFile(p.rd, buf, 8, &n, nullptr));
    EXPECT_EQ(std::string(buf, n), "cde");
    p.close_wr();
    // The pipe is empty by now; with the writer gone that is an error, where before it was a
    // success with a total of 0.
    EXPECT_FALSE(PeekNamedPipe(p.rd, nullptr, 0, nullptr, &total, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_FALSE(ReadFile(p.rd, buf, 8, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);

    Pipe q;
    q.close_rd();
    EXPECT_FALSE(WriteFile(q.wr, "x", 1, &n, nullptr));  // no SIGPIPE, an error
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    // Reading from a write end fails because of the handle's access, not because the other end is
    // closed.
    EXPECT_FALSE(ReadFile(q.wr, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(Process, StandardHandlesExitCodeAndStillActive) {
    Pipe in, out, err;
    Child c;
    // The shell blocks in read until the test writes a line, which makes the STILL_ACTIVE check
    // below independent of timing.
    ASSERT_TRUE(start(c, u"sh -c \"read x; echo got $x; echo oops >&2; exit 7\"", in.rd, out.wr, err.wr));
    // The child has its own copies now. Were the test to keep its write ends, the drains below
    // would wait for ever.
    in.close_rd(), out.close_wr(), err.close_wr();
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(c.pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);  // it waits for its input
    EXPECT_EQ(GetProcessId(c.pi.hProcess), c.pi.dwProcessId);
    DWORD n;
    ASSERT_TRUE(WriteFile(in.wr, "hi\n", 3, &n, nullptr));
    EXPECT_EQ(out.drain(), "got hi\n");
    EXPECT_EQ(err.drain(), "oops\n");
    EXPECT_EQ(c.wait(), 7u);
    // The thread handle is signalled along with the process, so a wait of 0 is enough.
    EXPECT_EQ(WaitForSingleObject(c.pi.hThread, 0), WAIT_OBJECT_0);
}

TEST(Process, CommandLineRules) {
    // printf repeats its format for each argument, so the brackets show where the command line was
    // split. An empty argument appears as [].
    struct Case {
        std::u16string args;
        std::string printed;
    } cases[] = {
        {u"a \"b c\" d", "[a][b c][d]"},
        {u"d\\\"e \\\\\"f g\"", "[d\"e][\\f g]"},           // \" is a quote; \\" a backslash and a quote mark
        {u"\"x\"\"y\" \"\" a\\b", "[x\"y][][a\\b]"},         // "" inside quotes, an empty argument
        {u"  \t spaced\targs  ", "[spaced][args]"},
    };
    for (const auto& c : cases) {
        Pipe out;
        Child ch;
        ASSERT_TRUE(start(ch, u"printf [%s] " + c.args, nullptr, out.wr, nullptr));
        out.close_wr();
        EXPECT_EQ(out.drain(), c.printed) << base::to_utf8(c.args);
        EXPECT_EQ(ch.wait(), 0u);
    }
}

TEST(Process, EnvironmentIsCaseBlindAndReachesChildren) {
    ASSERT_TRUE(SetEnvironmentVariableW(u"ZX_Process_Test", u"wert ä"));
    char16_t small[3];
    // The value has 6 characters, and with the terminator 7 are needed. On success the call below
    // returns 6, without it.
    EXPECT_EQ(GetEnvironmentVariableW(u"zx_process_test", small, 3), 7u);  // the size needed
    char16_t buf[16];
    EXPECT_EQ(GetEnvironmentVariableW(u"ZX_PROCESS_TEST", buf, 16), 6u);
    EXPECT_EQ(std::u16string(buf), u"wert ä");
    Pipe out;
    {
        Child c;
        // The shell looks the name up case-sensitively, so the child must receive the spelling
        // used when it was set. The value arrives as UTF-8.
        ASSERT_TRUE(start(c, u"sh -c \"printf %s \\\"$ZX_Process_Test\\\"\"", nullptr, out.wr, nullptr));
        out.close_wr();
        EXPECT_EQ(out.drain(), "wert \xC3\xA4");
        c.wait();
    }
    // A null value removes the variable, here through yet another spelling of the name.
    ASSERT_TRUE(SetEnvironmentVariableW(u"ZX_PROCESS_TEST", nullptr));
    EXPECT_EQ(GetEnvironmentVariableW(u"ZX_Process_Test", buf, 16), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
    // A "=" inside the name is refused, since it separates name and value in the environment.
    EXPECT_FALSE(SetEnvironmentVariableW(u"A=B", u"x"));
    EXPECT_GT(GetEnvironmentVariableW(u"systemroot", buf, 16), 0u);
}

TEST(Process, TerminateAndJobs) {
    Child c;
    ASSERT_TRUE(start(c, u"sleep 30", nullptr, nullptr, nullptr));
    EXPECT_TRUE(TerminateProcess(c.pi.hProcess, 42));
    EXPECT_EQ(c.wait(), 42u);
    // A process that has ended cannot be ended again; the call reports ERROR_ACCESS_DENIED.
    EXPECT_FALSE(TerminateProcess(c.pi.hProcess, 1));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // A job ends a group leader with the processes it started.
    Pipe out;
    Child leader;
    // The shell prints the pid of its background sleep and waits for it, so leader and sleeper are
    // both alive when the job closes. The flag makes the shell the leader of a new group.
    ASSERT_TRUE(start(leader, u"sh -c \"sleep 30 & echo $!; wait\"", nullptr, out.wr, nullptr, CREATE_NEW_PROCESS_GROUP));
    out.close_wr();
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    ASSERT_TRUE(job);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info));
    ASSERT_TRUE(AssignProcessToJobObject(job, leader.pi.hProcess));
    char line[32] = {};
    DWORD n = 0;
    // Reading the pid also waits until the sleeper has been started. The spare byte keeps the text
    // terminated for strtol.
    ASSERT_TRUE(ReadFile(out.rd, line, sizeof line - 1, &n, nullptr));
    const long sleeper = std::strtol(line, nullptr, 10);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(alive(sleeper));
    // The job's one handle goes here, and the limit set above turns that into the end of its
    // processes.
    CloseHandle(job);
    EXPECT_EQ(WaitForSingleObject(leader.pi.hProcess, 5000), WAIT_OBJECT_0);
    // The sleeper is the shell's child and the test has no handle to wait on, so its state is
    // polled.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (alive(sleeper) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(sleeper));
}

TEST(Process, AnEndedGroupsIdCannotPassToAnotherGroup) {
    // The leader ends at once and leaves a member of its group behind.
    Pipe out;
    Child leader;
    ASSERT_TRUE(start(leader, u"sh -c \"sleep 30 & echo $!\"", nullptr, out.wr, nullptr, CREATE_NEW_PROCESS_GROUP));
    out.close_wr();
    const long leader_pid = static_cast<long>(leader.pi.dwProcessId);
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    ASSERT_TRUE(job);
    // The leader may already have ended by now, and joining the job must work even so.
    ASSERT_TRUE(AssignProcessToJobObject(job, leader.pi.hProcess));
    char line[32] = {};
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(out.rd, line, sizeof line - 1, &n, nullptr));  // the member keeps the pipe open
    const long member = std::strtol(line, nullptr, 10);
    ASSERT_GT(member, 0);
    EXPECT_EQ(leader.wait(), 0u);
    // Ended and waited for, the leader still holds its pid, which is the
    // group's id: no process can take it while the job can end the group.
    EXPECT_EQ(state_of(leader_pid), 'Z');
    EXPECT_TRUE(alive(member));
    // The leader is dead, so the member can be reached only through the group's id.
    EXPECT_TRUE(TerminateJobObject(job, 1));
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (alive(member) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(member)) << "the member the leader left ends with the job";
    // With every member gone, ending the group again reaches no one, and the
    // id stays held until the last reference to the leader goes.
    EXPECT_TRUE(TerminateJobObject(job, 1));
    EXPECT_FALSE(TerminateProcess(leader.pi.hProcess, 1));
    EXPECT_EQ(state_of(leader_pid), 'Z');
    CloseHandle(job);
    EXPECT_EQ(state_of(leader_pid), 'Z');
    // The handles are closed by hand next, so the destructor must neither use nor close them
    // again.
    leader.started = false;
    CloseHandle(leader.pi.hProcess);
    CloseHandle(leader.pi.hThread);
    EXPECT_TRUE(gone_within(leader_pid, 5s)) << "reaped with its last reference";

    // A process of no group of its own is reaped as soon as it ends.
    Child plain;
    ASSERT_TRUE(start(plain, u"sh -c true", nullptr, nullptr, nullptr));
    EXPECT_EQ(plain.wait(), 0u);
    // The Child still holds both handles here, so the reaping does not wait for them to be closed.
    EXPECT_TRUE(gone_within(static_cast<long>(plain.pi.dwProcessId), 5s));
}

TEST(Process, StartFailures) {
    // The pid in the name keeps test runs that overlap from sharing the folder.
    const auto dir = std::filesystem::temp_directory_path() / ("zx_proc_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The file exists but has no execute permission, so starting it gives an access error and not
    // a missing file.
    std::ofstream(dir / "plain.txt") << "not a program";
    struct Case {
        std::u16string app, cmdline, cwd;
        DWORD error;
    } cases[] = {
        {u"/nonexistent/program", u"", u"", ERROR_FILE_NOT_FOUND},
        {u"", u"no_such_program_zx arg", u"", ERROR_FILE_NOT_FOUND},
        {base::to_u16((dir / "plain.txt").string()), u"", u"", ERROR_ACCESS_DENIED},
        {u"", u"sh -c true", u"/nonexistent/dir", 267},
    };
    for (const auto& c : cases) {
        Child ch;
        // Empty strings in the table stand for arguments that are not given and go in as null. A
        // failed start leaves started false, so the Child's destructor does nothing.
        EXPECT_FALSE(start(ch, c.cmdline, nullptr, nullptr, nullptr, 0, c.app.empty() ? nullptr : c.app.c_str(),
                           c.cwd.empty() ? nullptr : c.cwd.c_str()));
        EXPECT_EQ(GetLastError(), c.error) << base::to_utf8(c.app + c.cmdline);
    }
    std::filesystem::remove_all(dir);
}

TEST(Process, OnlyInheritableHandlesReachTheChild) {
    // A pipe end made private is not the child's: it writes to the null device.
    Pipe out;
    ASSERT_TRUE(SetHandleInformation(out.wr, HANDLE_FLAG_INHERIT, 0));
    // Starts at 1, so the 0 below must have been written by the call.
    DWORD flags = 1;
    EXPECT_TRUE(GetHandleInformation(out.wr, &flags));
    EXPECT_EQ(flags, 0u);
    Child c;
    ASSERT_TRUE(start(c, u"sh -c \"echo lost\"", nullptr, out.wr, nullptr));
    // The echo succeeds, because the child has an output to write to, if not this pipe.
    EXPECT_EQ(c.wait(), 0u);
    out.close_wr();
    EXPECT_EQ(out.drain(), "");
}

}  // namespace
