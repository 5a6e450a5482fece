// Helpers of the I/O path's tests: machine roots with the test driver's
// service, a simhost child process, and the driver's statistics.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "iotest_driver.h"
#include "win32/device.h"

namespace iotest {

// Makes this process a client of the simhost serving root (its device
// transport and its registry); an empty root undoes it.
void use_remote_machine(const std::filesystem::path& root);

// A fresh machine root whose registry names the test driver's service
// (ImagePath the module when one is given: simhost loads it from there).
std::filesystem::path make_root(const std::string& name, const std::string& module = "");
void remove_root(const std::filesystem::path& root);

// simhost serving a root, as a child process.
class SimhostProcess {
public:
    // Starts it and waits (bounded) until it serves; ok() tells.
    explicit SimhostProcess(const std::filesystem::path& root);
    ~SimhostProcess();  // SIGTERM and wait
    bool ok() const { return pid_ > 0 && serving_; }
    bool running();
    // SIGTERM, then the exit status (-1 when it had to be killed).
    int stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool serving_ = false;
    int exit_status_ = -1;
};

// A child process running this test binary's test `filter` with the
// environment given ("NAME=value"); its stdout is readable line by line,
// its stdin takes lines.
class ChildProcess {
public:
    ChildProcess(const std::string& filter, const std::vector<std::string>& env);
    ~ChildProcess();
    // The next line of its output (without the newline); false at its end
    // or after timeout_ms.
    bool read_line(std::string* line, int timeout_ms);
    bool write_line(const std::string& line);
    void kill_now();  // SIGKILL and reap
    // Its exit status once it ended (-1 when killed after timeout_ms).
    int wait(int timeout_ms);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1;
    std::string buffered_;
};

IoTestStats stats(HANDLE device);

}  // namespace iotest
