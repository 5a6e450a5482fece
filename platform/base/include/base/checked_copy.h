// A copy within this process that fails instead of faulting: false when
// either side is not mapped with the access the copy needs (the source
// readable, the destination writable). The caller's memory is reached as
// the kernel reaches another process's, so a bad address never crashes.
#pragma once

#include <cstddef>

namespace base {

bool checked_copy(void* to, const void* from, size_t bytes);

}  // namespace base
