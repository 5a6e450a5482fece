// A simhost program started by a test (the build path SIMHOST_PATH names it), its
// standard output and error on one pipe (or its standard output alone, its
// messages going to the test's own standard error).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/build_paths.h"

extern char** environ;

class Simhost {
public:
    // An empty root: simhost finds it through ZX8_MACHINE, as with no arguments.
    explicit Simhost(std::vector<std::string> args) : Simhost({}, std::move(args)) {}
    enum class Errors { on_the_pipe, apart };
    Simhost(const std::filesystem::path& root, std::vector<std::string> args, Errors errors = Errors::on_the_pipe) {
        std::vector<std::string> all = {base::build_path("SIMHOST_PATH")};
        if (!root.empty()) all.insert(all.end(), {"--root", root.string()});
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        if (errors == Errors::on_the_pipe) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);  // in order
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        if (posix_spawn(&pid_, base::build_path("SIMHOST_PATH"), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Simhost() {
        stop();
        if (out_ >= 0) close(out_);
    }
    // Reads the output until it holds text (or simhost ended).
    bool wait_for(const std::string& text) {
        char buf[4096];
        while (output_.find(text) == std::string::npos) {
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            output_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    int stop() {
        if (pid_ <= 0) return exit_;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_;
    }
    // Its exit code once it ends (-1 when it did not start or was killed).
    int wait() {
        if (pid_ <= 0) return exit_;  // waitpid(-1) would take any child
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int exit_ = -1;
    std::string output_;
};
