/*
 * Builds a throwaway machine directory, runs programs as children and talks to them through
 * signals, pipes and device requests. A test makes the root first, starts simhost on it and then
 * points this process at it through two process-wide settings, the registry store and the device
 * transport; with_simhost clears both before it stops simhost and removes the root. Both process
 * classes treat a positive pid_ as a child not yet reaped, and check that before they signal or
 * wait.
 */
#include "iotest_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/machine_root.h"
#include "base/text.h"
#include "machine/hostchannel.h"
#include "machine/registry.h"
#include "win32/device_transport.h"
#include "base/build_paths.h"

extern char** environ;

namespace iotest {

namespace {

void set_dword(machine::registry::Store& s, machine::registry::KeyId k, const char16_t* name, DWORD v) {
    s.set_value(k, name, REG_DWORD, &v, sizeof v);
}

// The pointers lead into the strings of v, so v must outlive the result and stay unchanged until
// posix_spawn has returned. The closing null is the end mark that argv and envp need.
std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::filesystem::path make_root(const std::string& name, const std::string& module) {
    // The pid separates test processes running at once, the clock value several roots of one name
    // within a process.
    auto root = std::filesystem::temp_directory_path() /
                ("iotest-" + name + "-" + std::to_string(getpid()) + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(root);
    auto store = machine::registry::Store::open_file(root / "registry.db");
    machine::registry::KeyId key;
    bool created;
    machine::registry::CreateOptions o;
    o.create_intermediate = true;
    store->create(store->root(), u"Machine\\System\\CurrentControlSet\\Services\\iotest", o, &key, &created);
    set_dword(*store, key, u"Type", 1);
    set_dword(*store, key, u"Start", 1);
    if (!module.empty()) {
        std::u16string path = base::to_u16(module);
        // The size is in bytes and counts the terminating null: a path of 10 characters is stored
        // as 22 bytes.
        store->set_value(key, u"ImagePath", REG_EXPAND_SZ, path.c_str(), (path.size() + 1) * 2);
    }
    // simhost reads this root from another process, so the values are written out before the path
    // is handed on.
    store->flush();
    return root;
}

void use_remote_machine(const std::filesystem::path& root) {
    if (root.empty()) {
        win32::set_device_transport(nullptr);
        machine::registry::set_current(nullptr);
        return;
    }
    machine::registry::set_current(machine::registry::Store::open_file(root / "registry.db"));
    win32::set_device_transport(win32::make_remote_transport(root));
}

void remove_root(const std::filesystem::path& root) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a test's cleanup.
    std::filesystem::remove_all(root, ec);
}

// ---------------------------------------------------------------- simhost

SimhostProcess::SimhostProcess(const std::filesystem::path& root) {
    std::vector<std::string> args = {base::build_path("SIMHOST_PATH"), "--root", root.string()};
    auto argv = c_strings(args);
    if (posix_spawn(&pid_, base::build_path("SIMHOST_PATH"), nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        return;
    }
    // Serving once a connection is accepted.
    for (int i = 0; i < 1000 && running(); ++i) {
        // Up to 1000 attempts with 10 ms pauses give simhost about 10 s; running() in the loop
        // condition ends the wait early when it has already exited.
        int fd = hostproto::connect_to(root);
        if (fd >= 0) {
            ::close(fd);
            serving_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SimhostProcess::~SimhostProcess() { stop(); }

bool SimhostProcess::running() {
    if (pid_ <= 0) return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // The negated pid marks the child as reaped: 4711 becomes -4711, ok() turns false, and a
        // later stop() returns the saved status instead of signalling a number the system may have
        // reused.
        pid_ = -pid_;
        return false;
    }
    return true;
}

int SimhostProcess::stop() {
    if (pid_ <= 0) return exit_status_;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // About 30 s of polling for a clean end before SIGKILL.
    for (int i = 0; i < 3000; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -pid_;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return exit_status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -pid_;
    exit_status_ = -1;
    return -1;
}

// ---------------------------------------------------------------- children

ChildProcess::ChildProcess(const std::string& filter, const std::vector<std::string>& env) {
    int fds[2], in[2];
    // Close-on-exec keeps the original descriptors out of the child, while the copies made by
    // adddup2 stay open as its stdin and stdout. A child that inherited the write end of its own
    // stdin would never see end of file there.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    if (pipe2(in, O_CLOEXEC) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"};
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    auto argv = c_strings(args);
    auto envp = c_strings(envs);
    if (posix_spawn(&pid_, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    ::close(in[0]);
    // The parent keeps just its own ends. Had it kept fds[1] open, read_line() would get no end of
    // file after the child exits.
    out_fd_ = fds[0];
    in_fd_ = in[1];
}

ChildProcess::~ChildProcess() {
    kill_now();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (in_fd_ >= 0) ::close(in_fd_);
}

bool ChildProcess::write_line(const std::string& line) {
    const std::string text = line + "\n";
    return in_fd_ >= 0 && ::write(in_fd_, text.data(), text.size()) == ssize_t(text.size());
}

bool ChildProcess::read_line(std::string* line, int timeout_ms) {
    // One deadline covers the whole call, so output that trickles in without a newline can't
    // extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            *line = buffered_.substr(0, nl);
            // Text after the newline stays for the next call: "a\nb" yields "a" and keeps "b". As
            // the buffer is searched before the clock is checked, a complete buffered line is
            // returned even with a timeout of 0.
            buffered_.erase(0, nl + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{out_fd_, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) return false;
        char buf[512];
        ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n <= 0) return false;
        buffered_.append(buf, size_t(n));
    }
}

int ChildProcess::wait(int timeout_ms) {
    if (pid_ <= 0) return -1;
    int status = 0;
    // Counts pauses, not real time, so the limit rounds up to 10 ms steps: 25 gives three checks
    // and about 30 ms.
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The status is not kept here, so a second wait() returns -1.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_now();
    return -1;
}

void ChildProcess::kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

IoTestStats stats(HANDLE device) {
    // Starts zeroed, so fields the request leaves unwritten read as 0.
    IoTestStats s{};
    DWORD n = 0;
    DeviceIoControl(device, IOCTL_IOTEST_STATS, nullptr, 0, &s, sizeof s, &n, nullptr);
    return s;
}

}  // namespace iotest
