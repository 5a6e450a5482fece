#include "base/checked_copy.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

// Under a sanitizer the copy goes through the kernel: a sanitizer's own
// fault handling and its checks of memcpy stay as they are. The system
// call is made directly: a sanitizer's wrapper of process_vm_writev checks
// the source range itself first, and an address outside its idea of the
// program's memory ends the process there instead of failing the copy.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZX_COPY_THROUGH_KERNEL 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZX_COPY_THROUGH_KERNEL 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define ZX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZX_ASAN 1
#endif
#endif
#ifdef ZX_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace base {
namespace {

pid_t g_pid = getpid();  // this process, as the memory calls name it
const int g_fork_hook = pthread_atfork(nullptr, nullptr, [] { g_pid = getpid(); });

bool copy_through_kernel(char* dst, const char* src, size_t bytes) {
    (void)g_fork_hook;
    while (bytes) {
        iovec local{const_cast<char*>(src), bytes};
        iovec remote{dst, bytes};
        const ssize_t n = vm_writev(g_pid, &local, 1, &remote, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        dst += n;
        src += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

#ifndef ZX_COPY_THROUGH_KERNEL
// A plain copy whose fault ends the copy instead of the process: the fault
// handler leaves through the jump the copy set. A fault anywhere else goes
// to the handler that was there before (or ends the process as it would
// have).
thread_local sigjmp_buf* t_fault_exit = nullptr;
struct sigaction g_previous_segv, g_previous_bus;

void on_fault(int sig, siginfo_t* info, void* context) {
    if (sigjmp_buf* jump = t_fault_exit) {
        t_fault_exit = nullptr;
        siglongjmp(*jump, 1);
    }
    const struct sigaction& p = sig == SIGBUS ? g_previous_bus : g_previous_segv;
    if (p.sa_flags & SA_SIGINFO) {
        p.sa_sigaction(sig, info, context);
    } else if (p.sa_handler == SIG_DFL || p.sa_handler == SIG_IGN) {
        signal(sig, SIG_DFL);  // the instruction faults again, with the default action
    } else {
        p.sa_handler(sig);
    }
}

bool install_fault_exit() {
    struct sigaction a {};
    a.sa_sigaction = on_fault;
    // Not blocked in the handler: the jump out does not restore the mask.
    a.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&a.sa_mask);
    return sigaction(SIGSEGV, &a, &g_previous_segv) == 0 && sigaction(SIGBUS, &a, &g_previous_bus) == 0;
}
#endif

}  // namespace

ssize_t vm_readv(pid_t pid, const iovec* local, unsigned long nlocal, const iovec* remote, unsigned long nremote) {
    return static_cast<ssize_t>(syscall(SYS_process_vm_readv, pid, local, nlocal, remote, nremote, 0ul));
}

ssize_t vm_writev(pid_t pid, const iovec* local, unsigned long nlocal, const iovec* remote, unsigned long nremote) {
    return static_cast<ssize_t>(syscall(SYS_process_vm_writev, pid, local, nlocal, remote, nremote, 0ul));
}

bool sanitizer_refuses(const void* p, size_t bytes) {
#ifdef ZX_ASAN
    if (!bytes) return false;
    const auto at = reinterpret_cast<uintptr_t>(p);
    if (at + bytes < at) return true;
    return __asan_region_is_poisoned(const_cast<void*>(p), bytes) != nullptr;
#else
    (void)p, (void)bytes;
    return false;
#endif
}

bool checked_copy(void* to, const void* from, size_t bytes) {
    auto* dst = static_cast<char*>(to);
    auto* src = static_cast<const char*>(from);
    if (sanitizer_refuses(dst, bytes) || sanitizer_refuses(src, bytes)) return false;
#ifndef ZX_COPY_THROUGH_KERNEL
    static const bool guarded = install_fault_exit();
    if (guarded) {
        sigjmp_buf jump;
        if (sigsetjmp(jump, 0)) return false;
        t_fault_exit = &jump;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        std::memcpy(dst, src, bytes);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        t_fault_exit = nullptr;
        return true;
    }
#endif
    return copy_through_kernel(dst, src, bytes);
}

}  // namespace base
