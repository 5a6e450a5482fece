// The thread, its pending reads and the host callbacks come with the
// kernel ASIO engine they serve; until then init gets the answer of a
// thread that did not answer, and no read is ever issued.
#include "buffer_switch.h"

#include "base/winerror.h"

namespace dvasio {

DWORD StartBufferSwitchThread(HANDLE, const std::vector<uint8_t>&) { return ERROR_GEN_FAILURE; }

void BufferSwitchCompletion(DWORD, DWORD, OVERLAPPED*) {}

}  // namespace dvasio
