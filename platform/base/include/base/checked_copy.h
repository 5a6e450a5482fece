// A copy within this process that fails instead of faulting: false when
// either side is not mapped with the access the copy needs (the source
// readable, the destination writable); the bytes before the fault may be
// written. A bad address never crashes: the copy's own fault ends the copy
// (the process's SIGSEGV and SIGBUS handlers are this copy's, passing every
// other fault to the handler installed before), or, under a sanitizer, the
// memory is reached as the kernel reaches another process's.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace base {

bool checked_copy(void* to, const void* from, size_t bytes);

// Under AddressSanitizer: whether the range is no memory the program may
// touch (outside the sanitizer's application memory: its shadow, the
// kernel's half; or poisoned: a freed block, a red zone). The bytes there
// may be mapped, yet a program's access to them is a sanitizer's report.
// Always false in other builds.
bool sanitizer_refuses(const void* p, size_t bytes);

// process_vm_readv / process_vm_writev as the system calls themselves
// (flags 0): no sanitizer's wrapper looks at the ranges first, so a range
// the process cannot reach fails with EFAULT under every build.
ssize_t vm_readv(pid_t pid, const iovec* local, unsigned long nlocal, const iovec* remote, unsigned long nremote);
ssize_t vm_writev(pid_t pid, const iovec* local, unsigned long nlocal, const iovec* remote, unsigned long nremote);

}  // namespace base
