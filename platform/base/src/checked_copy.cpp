#include "base/checked_copy.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

pid_t g_pid = getpid();  // this process, as the memory calls name it
const int g_fork_hook = pthread_atfork(nullptr, nullptr, [] { g_pid = getpid(); });

}  // namespace

bool checked_copy(void* to, const void* from, size_t bytes) {
    (void)g_fork_hook;
    auto* dst = static_cast<char*>(to);
    auto* src = static_cast<const char*>(from);
    while (bytes) {
        iovec local{const_cast<char*>(src), bytes};
        iovec remote{dst, bytes};
        const ssize_t n = process_vm_writev(g_pid, &local, 1, &remote, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        dst += n;
        src += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace base
