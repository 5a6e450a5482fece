/*
 * Starts host child processes and gives them Win32 process, thread and job handles. CreateProcessW
 * resolves the program, prepares arguments, environment and descriptors, forks, and waits on a
 * pipe to learn whether exec worked. On success a detached thread waits for the child, settles its
 * exit code and signals both handles. A second pipe carries the full 32-bit exit code, written by
 * ExitProcess in the child, because the host status keeps just 8 bits. Jobs hold references to
 * their processes and end them together with the groups they lead.
 */
#include "win32/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "process_internal.h"
#include "win32/folders.h"
#include "win32/nls.h"
#include "win32/pipe.h"
#include "win32/thread.h"

namespace win32 {
namespace {

constexpr DWORD kStatusControlCExit = 0xC000013A;
constexpr DWORD kErrorDirectory = 267;

// Holds nothing but the signal, which reap() sets along with the process, so a wait on the thread
// handle ends when the child does.
class ProcessThread : public NotificationObject {
public:
    const char* type_name() const override { return "Thread"; }
};

}  // namespace

// A host child process; signalled once it has ended.
//
// A process that leads a group of its own stays unreaped (a zombie) after
// it ends until this object goes: its pid, and with it the group id, cannot
// be handed to another process while a handle or a job can still end the
// group. So ending the group of a leader that has ended reaches the members
// it left, or nobody once they are gone, and never a group that reused the
// id. Any other process is reaped as soon as it ends.
class Process : public NotificationObject {
public:
    // Takes over exit_fd: reap() reads and closes it, so reap() has to run exactly once for each
    // object.
    Process(pid_t pid, bool group_leader, int exit_fd, std::shared_ptr<ProcessThread> thread)
        : pid_(pid), group_leader_(group_leader), exit_fd_(exit_fd), thread_(std::move(thread)) {}
    ~Process() override {
        // The reaping thread holds a reference, so this cannot run before reap() has finished and
        // held_ is settled.
        if (!held_) return;
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    const char* type_name() const override { return "Process"; }

    pid_t pid() const { return pid_; }
    DWORD exit_code() {
        std::lock_guard g(m_);
        return exit_code_;
    }
    // Kills the process (and its group when asked and it leads one); false
    // when it had already ended.
    bool terminate(UINT code, bool whole_group) {
        // reap() releases the pid and sets exited_ under this same mutex, so the pid cannot pass
        // to another process between the check and the kill.
        std::lock_guard g(m_);
        // The group outlives its leader; the leader's unreaped pid keeps its id ours.
        if (whole_group && group_leader_) ::kill(-pid_, SIGKILL);
        if (exited_) return false;
        // reap() reports this code if a signal ends the child. A child that manages to exit by
        // itself first keeps its own code.
        terminate_code_ = code;
        ::kill(pid_, SIGKILL);
        return true;
    }
    // Runs on the process's own thread until it has ended.
    void reap() {
        siginfo_t info{};
        // WNOWAIT leaves the child a zombie. The long wait can thus run without the lock, and the
        // pid stays reserved until the state below is updated.
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard g(m_);
            uint32_t code = 0;
            // The sources are tried in order: the code given to terminate(), the 32-bit value from
            // the pipe, the host status, and a fixed code for death by signal. A child that calls
            // ExitProcess(0x1234) has host status 0x34, but the pipe supplies 0x1234.
            if (terminate_code_ && info.si_code != CLD_EXITED)
                exit_code_ = *terminate_code_;
            else if (::read(exit_fd_, &code, sizeof code) == sizeof code)
                exit_code_ = code;
            else if (info.si_code == CLD_EXITED)
                exit_code_ = static_cast<DWORD>(info.si_status);
            else
                exit_code_ = kStatusControlCExit;
            if (group_leader_) {
                held_ = true;
            } else {
                while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
            exited_ = true;
        }
        ::close(exit_fd_);
        // Signalling comes after the code is stored, so a waiter that wakes up reads the final
        // code and not STILL_ACTIVE.
        thread_->set_signalled();
        set_signalled();
    }

private:
    const pid_t pid_;
    const bool group_leader_;
    const int exit_fd_;
    const std::shared_ptr<ProcessThread> thread_;
    std::mutex m_;
    bool exited_ = false;             // m_; the pid is ours until then, or while held_
    bool held_ = false;               // m_; ended but left unreaped, reaped with this object
    DWORD exit_code_ = STILL_ACTIVE;  // m_
    // Guarded by m_ as well; empty unless terminate() reached the child before its end was
    // recorded.
    std::optional<DWORD> terminate_code_;
};

namespace {

// Sharing ownership of its processes keeps ended group leaders unreaped, so the job can still end
// a group after the leader is gone and its handles are closed. Ended processes stay in the list.
class Job : public Object {
public:
    const char* type_name() const override { return "Job"; }
    void on_last_handle_closed() override {
        if (kill_on_close()) terminate(0);
    }
    void add(std::shared_ptr<Process> p) {
        std::lock_guard g(m_);
        processes_.push_back(std::move(p));
    }
    void terminate(UINT code) {
        std::vector<std::shared_ptr<Process>> all;
        {
            std::lock_guard g(m_);
            // The kills run on a copy, without the job's lock. A process added after this point is
            // not reached by the call.
            all = processes_;
        }
        for (auto& p : all) p->terminate(code, true);
    }
    bool kill_on_close() {
        std::lock_guard g(m_);
        return kill_on_close_;
    }
    void set_kill_on_close(bool v) {
        std::lock_guard g(m_);
        kill_on_close_ = v;
    }

private:
    std::mutex m_;
    std::vector<std::shared_ptr<Process>> processes_;
    bool kill_on_close_ = false;
};

// Where host_path() gives nothing, the name is converted as text, so bin\tool becomes bin/tool.
std::string host_name(std::u16string_view name) {
    std::filesystem::path host = host_path(name);
    if (!host.empty()) return host.string();
    std::string s = base::to_utf8(name);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// The regular-file test is needed because directories carry execute permission too.
bool is_program(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's host path; empty (with the last error set) when none.
std::string find_program(std::u16string_view name, bool search) {
    const std::string host = host_name(name);
    std::vector<std::string> names{host};
    // The name is tried as given and then without its suffix, so tool.exe also finds a host
    // program called tool. The length test keeps a bare ".exe" from turning into an empty name.
    if (host.size() > 4 && base::iequals(base::to_u16(host.substr(host.size() - 4)), u".exe"))
        names.push_back(host.substr(0, host.size() - 4));
    const bool bare = host.find('/') == std::string::npos;
    std::vector<std::string> dirs;
    // A name with a slash, or one that must not be searched for, gets a single empty directory,
    // which makes the loop below test it as it stands.
    if (search && bare) {
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) dirs.push_back(self.parent_path().string());
        dirs.push_back(".");
        const std::u16string sys = known_folder(CSIDL_SYSTEM);
        if (!sys.empty()) dirs.push_back(host_name(sys));
        // The first call returns the size with the terminator, the second the length without it: 5
        // and then 4 for "/bin". The resize drops the spare NUL, and an unset variable leaves an
        // empty string.
        DWORD n = GetEnvironmentVariableW(u"PATH", nullptr, 0);
        std::u16string path(n, u'\0');
        path.resize(n ? GetEnvironmentVariableW(u"PATH", path.data(), n) : 0);
        // Windows lists separate with ";", host lists with ":".
        const char16_t sep = path.find(u';') != std::u16string::npos ? u';' : u':';
        for (size_t pos = 0; pos <= path.size();) {
            size_t end = path.find(sep, pos);
            if (end == std::u16string::npos) end = path.size();
            // Empty entries are skipped, so "/bin::/usr/bin" adds two directories.
            if (end > pos) dirs.push_back(host_name(std::u16string_view(path).substr(pos, end - pos)));
            pos = end + 1;
        }
    } else {
        dirs.push_back("");
    }
    bool exists = false;
    // Both spellings are tried in one directory before the next, so tool in an earlier directory
    // wins over tool.exe in a later one.
    for (const auto& d : dirs)
        for (const auto& n : names) {
            const std::string candidate = d.empty() ? n : d + "/" + n;
            if (is_program(candidate)) return candidate;
            // Remembers that something was there but could not be run, which turns the final error
            // from "not found" into "access denied".
            exists = exists || ::access(candidate.c_str(), F_OK) == 0;
        }
    SetLastError(exists ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return {};
}

// The program token of a command line: quoted text or up to the first blank.
std::u16string first_token(std::u16string_view cmd) {
    size_t i = 0;
    while (i < cmd.size() && (cmd[i] == u' ' || cmd[i] == u'\t')) ++i;
    if (i < cmd.size() && cmd[i] == u'"') {
        // An unclosed quote takes the rest of the line. The line "C:\my app\x.exe" -v, with its
        // quotes, gives C:\my app\x.exe.
        const size_t end = cmd.find(u'"', i + 1);
        return std::u16string(cmd.substr(i + 1, end == std::u16string_view::npos ? end : end - i - 1));
    }
    size_t end = i;
    while (end < cmd.size() && cmd[end] != u' ' && cmd[end] != u'\t') ++end;
    return std::u16string(cmd.substr(i, end - i));
}

// The arguments after the program token, by the platform's rules.
std::vector<std::u16string> split_arguments(std::u16string_view cmd) {
    size_t i = 0;
    while (i < cmd.size() && (cmd[i] == u' ' || cmd[i] == u'\t')) ++i;
    // Steps over what first_token() returned, plus text stuck to the closing quote: "a"b c leaves
    // just c as an argument.
    if (i < cmd.size() && cmd[i] == u'"') {
        const size_t end = cmd.find(u'"', i + 1);
        i = end == std::u16string_view::npos ? cmd.size() : end + 1;
    }
    while (i < cmd.size() && cmd[i] != u' ' && cmd[i] != u'\t') ++i;
    std::vector<std::u16string> args;
    for (;;) {
        while (i < cmd.size() && (cmd[i] == u' ' || cmd[i] == u'\t')) ++i;
        if (i >= cmd.size()) break;
        std::u16string arg;
        bool quoted = false;
        // Blanks end an argument only outside quotes. A lone pair of quotes passes through here
        // twice and yields an empty argument, which is kept.
        while (i < cmd.size() && (quoted || (cmd[i] != u' ' && cmd[i] != u'\t'))) {
            size_t slashes = 0;
            while (i < cmd.size() && cmd[i] == u'\\') ++slashes, ++i;
            if (i < cmd.size() && cmd[i] == u'"') {
                // Backslashes count in pairs only in front of a quote. Three and a quote give one
                // backslash and a literal quote; two and a quote give one backslash, and the quote
                // opens or closes quoting.
                arg.append(slashes / 2, u'\\');
                if (slashes % 2) {
                    arg.push_back(u'"');
                } else if (quoted && i + 1 < cmd.size() && cmd[i + 1] == u'"') {
                    // A doubled quote inside quoted text stands for one literal quote, and quoting
                    // stays on. The extra step passes the second one.
                    arg.push_back(u'"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                // Without a quote after them backslashes are ordinary text, so C:\dir comes
                // through unchanged.
                arg.append(slashes, u'\\');
                if (i < cmd.size() && (quoted || (cmd[i] != u' ' && cmd[i] != u'\t'))) arg.push_back(cmd[i++]);
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

// The block is a run of NUL-terminated strings closed by an empty one, so a block that starts with
// NUL gives no entries. Narrow blocks are read in the active code page.
std::vector<std::string> environment_block(LPVOID block, bool unicode) {
    std::vector<std::string> out;
    if (unicode) {
        for (auto* p = static_cast<const WCHAR*>(block); *p; p += base::wcslen16(p) + 1)
            out.push_back(base::to_utf8(std::u16string_view(p, base::wcslen16(p))));
    } else {
        for (auto* p = static_cast<const char*>(block); *p; p += std::strlen(p) + 1)
            out.push_back(base::to_utf8(base::from_codepage(p, GetACP())));
    }
    return out;
}

// The host descriptor of a standard handle for the child, or -1.
int std_fd(HANDLE h, bool inherit) {
    if (!inherit) return -1;
    auto f = lookup_handle_as<FileObject>(h);
    // The descriptor is only borrowed; the object behind the handle still owns it. CreateProcessW
    // replaces -1 with /dev/null.
    return f && f->inheritable() ? f->host_fd() : -1;
}

}  // namespace
}  // namespace win32

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation) {
    using namespace win32;
    (void)lpProcessAttributes;
    (void)lpThreadAttributes;
    // Suspended creation is refused up front, since the child starts running as soon as exec
    // succeeds.
    if ((!lpApplicationName && !lpCommandLine) || !lpStartupInfo || !lpProcessInformation ||
        (dwCreationFlags & CREATE_SUSPENDED)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string_view cmd =
        lpCommandLine ? std::u16string_view(lpCommandLine, base::wcslen16(lpCommandLine)) : std::u16string_view();
    const std::u16string program = lpApplicationName
                                       ? std::u16string(lpApplicationName, base::wcslen16(lpApplicationName))
                                       : first_token(cmd);
    // Only a name taken from the command line is searched for; an explicit application name is
    // used as a path.
    const std::string path = find_program(program, !lpApplicationName);
    if (path.empty()) return FALSE;

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> args{lpCommandLine ? base::to_utf8(first_token(cmd)) : path};
    if (lpCommandLine)
        for (const auto& a : split_arguments(cmd)) args.push_back(base::to_utf8(a));
    std::vector<std::string> env = lpEnvironment
                                       ? environment_block(lpEnvironment, dwCreationFlags & CREATE_UNICODE_ENVIRONMENT)
                                       : environment_for_child();
    // A caller's block may carry an entry for some other descriptor. Dropping it first leaves the
    // child exactly one, with the number set up below.
    std::erase_if(env, [](const std::string& e) {
        return e.compare(0, std::strlen(kExitCodeFdEnv) + 1, std::string(kExitCodeFdEnv) + "=") == 0;
    });
    env.push_back(std::string(kExitCodeFdEnv) + "=" + std::to_string(kExitCodeFd));
    // These arrays point into the strings of args and env, so neither vector may change from here
    // on.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string cwd;
    if (lpCurrentDirectory) cwd = host_name(std::u16string_view(lpCurrentDirectory, base::wcslen16(lpCurrentDirectory)));

    const bool new_console = dwCreationFlags & (CREATE_NEW_CONSOLE | DETACHED_PROCESS | CREATE_NO_WINDOW);
    // Leading a group also decides how the child is reaped and whether a job can reach its
    // descendants.
    const bool new_group = new_console || (dwCreationFlags & CREATE_NEW_PROCESS_GROUP);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int std_fds[3] = {0, 1, 2};
    if (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES) {
        std_fds[0] = std_fd(lpStartupInfo->hStdInput, bInheritHandles);
        std_fds[1] = std_fd(lpStartupInfo->hStdOutput, bInheritHandles);
        std_fds[2] = std_fd(lpStartupInfo->hStdError, bInheritHandles);
    } else if (new_console) {
        std_fds[0] = std_fds[1] = std_fds[2] = -1;
    }
    // An empty slot would let a file the child opens later land on a standard stream's number.
    for (int& fd : std_fds)
        if (fd < 0) fd = null_fd;
    // exit_pipe stays open across exec to bring back the exit code. exec_pipe reports a failed
    // start and is closed by a successful exec.
    int exit_pipe[2], exec_pipe[2];
    if (null_fd < 0 || ::pipe2(exit_pipe, O_CLOEXEC) < 0) {
        SetLastError(error_from_errno(errno));
        if (null_fd >= 0) ::close(null_fd);
        return FALSE;
    }
    if (::pipe2(exec_pipe, O_CLOEXEC) < 0) {
        SetLastError(error_from_errno(errno));
        for (int fd : {null_fd, exit_pipe[0], exit_pipe[1]}) ::close(fd);
        return FALSE;
    }
    const long max_fd = ::sysconf(_SC_OPEN_MAX);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // A blocked signal mask and an ignored SIGPIPE would both be kept across exec, so the
        // child resets them.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (new_group) ::setpgid(0, 0);
        // Move the sources out of the way, then onto 0..4.
        const int src[5] = {std_fds[0], std_fds[1], std_fds[2], exit_pipe[1], exec_pipe[1]};
        int moved[5];
        // Copies from 16 up cannot collide with the targets 0 to 4. If the source for stdout were
        // descriptor 0, placing stdin directly would overwrite it before it was used.
        for (int k = 0; k < 5; ++k) moved[k] = ::fcntl(src[k], F_DUPFD_CLOEXEC, 16);
        // dup2 clears close-on-exec, so 0 to 3 survive exec, with 3 matching kExitCodeFd.
        // Descriptor 4 gets the flag back, so that exec closes it.
        for (int k = 0; k < 4; ++k) ::dup2(moved[k], k);
        ::dup3(moved[4], 4, O_CLOEXEC);
        // Drops the copies made above and whatever else the parent had open. The loop serves hosts
        // where close_range fails.
        if (::close_range(5, ~0U, 0) < 0)
            for (long fd = 5; fd < max_fd; ++fd) ::close(static_cast<int>(fd));
        int err = 0;
        // Host errno values are positive, so -1 lets the parent tell a bad directory from a failed
        // exec.
        if (!cwd.empty() && ::chdir(cwd.c_str()) < 0) err = -1;
        if (!err) {
            ::execve(path.c_str(), argv.data(), envp.data());
            err = errno;
        }
        (void)!::write(4, &err, sizeof err);
        ::_exit(127);
    }
    // The closes below may change errno.
    const int fork_errno = errno;
    // The parent has to give up its own write end of exec_pipe before it reads, or the read would
    // never see end of file.
    for (int fd : {null_fd, exit_pipe[1], exec_pipe[1]}) ::close(fd);
    if (pid < 0) {
        ::close(exit_pipe[0]);
        ::close(exec_pipe[0]);
        SetLastError(error_from_errno(fork_errno));
        return FALSE;
    }
    int exec_err = 0;
    ssize_t n;
    // A result of 0 means the write end closed without a report, as a successful exec does. The
    // child calls setpgid before that, so its group exists before a Process object can signal it.
    while ((n = ::read(exec_pipe[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
    }
    ::close(exec_pipe[0]);
    if (n == sizeof exec_err) {
        // No Process object exists yet to reap the failed child, so it is done here.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(exit_pipe[0]);
        SetLastError(exec_err < 0 ? kErrorDirectory : error_from_errno(exec_err));
        return FALSE;
    }
    ::fcntl(exit_pipe[0], F_SETFL, O_NONBLOCK);

    auto thread = std::make_shared<ProcessThread>();
    // Process takes over exit_pipe[0]. It is non-blocking because a descendant may still hold
    // descriptor 3 open, and reap() would then hang on a child that wrote no code.
    auto process = std::make_shared<Process>(pid, new_group, exit_pipe[0], thread);
    // The captured reference keeps the object alive until the child has ended, even when its
    // handles are closed earlier.
    std::thread([process] { process->reap(); }).detach();
    lpProcessInformation->hProcess = insert_handle(process, PROCESS_ALL_ACCESS);
    lpProcessInformation->hThread = insert_handle(thread, THREAD_ALL_ACCESS);
    lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
    lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
    auto p = win32::lookup_or_fail<win32::Process>(hProcess);
    if (!p) return FALSE;
    // Only the process itself is killed, not its group; ending groups is left to jobs.
    if (!p->terminate(uExitCode, false)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    auto p = win32::lookup_handle_as<win32::Process>(hProcess);
    if (!p || !lpExitCode) {
        SetLastError(p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *lpExitCode = p->exit_code();
    return TRUE;
}

DWORD GetProcessId(HANDLE Process) {
    // The caller's own pseudo handle is checked first, then children started here, then handles
    // from OpenProcess.
    if (Process == GetCurrentProcess()) return GetCurrentProcessId();
    if (auto p = win32::lookup_handle_as<win32::Process>(Process)) return static_cast<DWORD>(p->pid());
    if (const DWORD id = win32::opened_process_id(Process)) return id;
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}

// The full code goes through the pipe to the parent's reap(), the low byte through the host
// status: 0x103 exits with 3, and 0x100 with 255.
void ExitProcess(UINT uExitCode) {
    std::fflush(nullptr);
    // getenv reads the host environment, where the variable is still present; the Win32 table
    // leaves it out.
    if (const char* v = std::getenv(win32::kExitCodeFdEnv)) {
        const int fd = std::atoi(v);
        struct stat st;
        // The variable can be inherited by a process that lacks the descriptor, so the number is
        // used only above the standard streams and when it refers to a pipe.
        if (fd > 2 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
            const uint32_t code = uExitCode;
            (void)!::write(fd, &code, sizeof code);
        }
    }
    // The host status keeps "failed" for codes whose low byte is 0.
    std::exit(uExitCode == 0 ? 0 : (uExitCode & 0xFF) ? static_cast<int>(uExitCode & 0xFF) : 255);
}

HANDLE CreateJobObjectW(LPSECURITY_ATTRIBUTES lpJobAttributes, LPCWSTR lpName) {
    (void)lpJobAttributes;
    if (lpName) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return win32::insert_handle(std::make_shared<win32::Job>(), JOB_OBJECT_ALL_ACCESS);
}

BOOL SetInformationJobObject(HANDLE hJob, JOBOBJECTINFOCLASS JobObjectInformationClass, LPVOID lpJobObjectInformation,
                             DWORD cbJobObjectInformationLength) {
    auto job = win32::lookup_or_fail<win32::Job>(hJob);
    if (!job) return FALSE;
    if (JobObjectInformationClass != JobObjectExtendedLimitInformation || !lpJobObjectInformation ||
        cbJobObjectInformationLength != sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* info = static_cast<const JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(lpJobObjectInformation);
    // Each call sets the flag anew, so a later one without this bit turns it off again.
    job->set_kill_on_close(info->BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
    return TRUE;
}

BOOL AssignProcessToJobObject(HANDLE hJob, HANDLE hProcess) {
    auto job = win32::lookup_handle_as<win32::Job>(hJob);
    auto p = win32::lookup_handle_as<win32::Process>(hProcess);
    if (!job || !p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    job->add(std::move(p));
    return TRUE;
}

BOOL TerminateJobObject(HANDLE hJob, UINT uExitCode) {
    auto job = win32::lookup_or_fail<win32::Job>(hJob);
    if (!job) return FALSE;
    // The list is kept, so a repeated call still reaches groups whose leaders have ended.
    job->terminate(uExitCode);
    return TRUE;
}
