// This test binary running one of its tests (a DISABLED_ one, which runs
// only there) in a child process with ZX_TEST_CHILD=1 and the machine
// root in ZX8_MACHINE; its standard output read line by line, its
// standard input written line by line.
//
//   testchild::Child child("Suite.DISABLED_Side", root);
//   ASSERT_TRUE(child.wait_line("ready"));
//   child.send_line("go");
//   child.kill_now();            // or: EXPECT_EQ(child.wait_exit(), 0);
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace testchild {

class Child {
public:
    Child(const std::string& filter, const std::filesystem::path& root) {
        int fds[2], in[2];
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
        std::string f = "--gtest_filter=" + filter;
        std::string all = "--gtest_also_run_disabled_tests";
        char* argv[] = {const_cast<char*>("/proc/self/exe"), f.data(), all.data(), nullptr};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("ZX8_MACHINE=", 0) != 0) env.emplace_back(*e);
        env.push_back("ZX_TEST_CHILD=1");
        env.push_back("ZX8_MACHINE=" + root.string());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, "/proc/self/exe", &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        ::close(in[0]);
        out_ = fds[0];
        in_ = in[1];
    }
    ~Child() {
        kill_now();
        if (out_ >= 0) ::close(out_);
        if (in_ >= 0) ::close(in_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads until a line equals text (30 s at most).
    bool wait_line(const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (("\n" + output_).find("\n" + text + "\n") != std::string::npos) return true;
            if (read_some(1000) < 0) return false;
        }
        return false;
    }
    // Its exit code once it ended (within 30 s; -1 otherwise or when killed).
    int wait_exit() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                while (read_some(0) > 0) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            read_some(100);
        }
        return -1;
    }
    void kill_now() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Writes text and a newline to its standard input.
    bool send_line(const std::string& text) {
        const std::string line = text + "\n";
        return in_ >= 0 && ::write(in_, line.data(), line.size()) == ssize_t(line.size());
    }
    // What it printed so far.
    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    // 1 when it read, 0 when nothing came in the time, -1 at the end of
    // the output or on an error.
    int read_some(int timeout_ms) {
        pollfd p{out_, POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout_ms);
        if (ready < 0) return -1;
        if (ready == 0) return 0;
        char buf[512];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return -1;
        output_.append(buf, size_t(n));
        return 1;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string output_;
};

}  // namespace testchild
