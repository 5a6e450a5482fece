// Engine handles: 32-bit ids handed out from one process-wide counter, so
// that no two objects ever share one and none is reused while the process
// lives. 0 is never a handle.
#pragma once

#include <atomic>

#include "common/dsm2_types.h"

namespace dsm2 {

inline DSM2_HANDLE next_handle() {
    static std::atomic<DSM2_HANDLE> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace dsm2
