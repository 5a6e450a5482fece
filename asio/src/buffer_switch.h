// The buffer-switch thread: it sends the client's init request from its
// own thread and then keeps the reads pending that the driver completes at
// every buffer switch.
#pragma once

#include <cstdint>
#include <vector>

#include "base/types.h"

struct OVERLAPPED;

namespace dvasio {

// The driver's answer to the init request (0 success), or 31 when the
// thread did not answer.
DWORD StartBufferSwitchThread(HANDLE device, const std::vector<uint8_t>& request);

// The completion routine of the pending reads (the init request's Callback).
void BufferSwitchCompletion(DWORD error, DWORD bytes, OVERLAPPED* overlapped);

}  // namespace dvasio
