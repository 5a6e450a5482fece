// A program the command interpreter tests run:
//   exit <code>          ends with the 32-bit code
//   pid-sleep <ms>       prints "PID <pid>", then sleeps
//   stderr <bytes>       writes that many bytes (lines of 100) to standard
//                        error, then "done" to standard output
// Without arguments, and with ZX_TRICKLE_TARGET naming a program, it stands
// in for the interpreter: it runs the target on its own input and error and
// passes the target's output on one byte at a time.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "child_marker.h"
#include "win32/process.h"

namespace {

void write_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

int trickle(const char* target) {
    int out[2];
    if (::pipe(out) < 0) return 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::close(3);  // our own exit-code descriptor
        ::unsetenv("ZX_TRICKLE_TARGET");
        ::unsetenv("ZX_EXIT_CODE_FD");
        ::execl(target, target, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1) {
        if (::write(1, &c, 1) != 1) break;
        ::usleep(300);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) {
        const char* target = std::getenv("ZX_TRICKLE_TARGET");
        return target ? trickle(target) : 2;
    }
    const std::string mode = argv[1];
    const long arg = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (mode == "exit") ExitProcess(static_cast<UINT>(arg));
    if (mode == "pid-sleep") {
        write_all(1, "PID " + std::to_string(::getpid()) + "\r\n");
        // Tells a waiting test that the line is in the pipe.
        if (FILE* f = std::fopen(printed_marker(::getpid()).c_str(), "w")) std::fclose(f);
        ::usleep(static_cast<useconds_t>(arg) * 1000);
        ExitProcess(0);
    }
    if (mode == "stderr") {
        std::string text;
        for (long i = 0; i < arg / 100; ++i) text += std::string(98, 'e') + "\r\n";
        write_all(2, text);
        write_all(1, "done\r\n");
        ExitProcess(0);
    }
    return 2;
}
