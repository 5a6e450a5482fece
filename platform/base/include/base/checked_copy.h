// A copy within this process that fails instead of faulting: false when
// either side is not mapped with the access the copy needs (the source
// readable, the destination writable); the bytes before the fault may be
// written. A bad address never crashes: the copy's own fault ends the copy
// (the process's SIGSEGV and SIGBUS handlers are this copy's, passing every
// other fault to the handler installed before), or, under a sanitizer, the
// memory is reached as the kernel reaches another process's.
#pragma once

#include <cstddef>

namespace base {

bool checked_copy(void* to, const void* from, size_t bytes);

}  // namespace base
