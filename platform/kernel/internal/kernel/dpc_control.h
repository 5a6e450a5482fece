// The DPC thread as the rest of the platform sees it (no driver includes this).
#pragma once

#include "kernel/ke.h"

namespace kernel {
// Waits until no DPC is queued or running (returns at once on the DPC thread).
void dpc_wait_idle();
// TRUE on the kernel's DPC thread.
bool on_dpc_thread();
}  // namespace kernel
