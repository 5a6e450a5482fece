// The settings block as user mode sends it: SET through a card's
// core-interface handle, then GET. The input overlays the card's current
// block from its start. A SET the driver takes must read back byte for
// byte; a refused one must leave the block as it was. Nothing may crash.
// (One machine per input: a machine cannot outlive the process's exit.)
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tavrinzx8/card_config.h"
#include "tavrinzx8/coreif.h"
#include "testmachine/machine.h"
#include "testmachine/interfaces.h"
#include "win32/device.h"
#include "win32/setupapi.h"

namespace {

HANDLE OpenCard() {
    const auto paths = testmachine::interface_paths(GUID_DEVINTERFACE_COREIF);
    if (paths.empty()) return INVALID_HANDLE_VALUE;
    return CreateFileW(paths.front().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool Get(HANDLE h, TCardConfig* block) {
    DWORD got = 0;
    return DeviceIoControl(h, IOCTL_COREIF_GET_CONFIG, nullptr, 0, block, sizeof *block, &got, nullptr) &&
           got == sizeof *block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testmachine::Machine m;
    m.plug(0, 0x4982, 0x02);  // a card that starts (firmware-update-only)
    HANDLE card = OpenCard();
    if (card == INVALID_HANDLE_VALUE) std::abort();
    TCardConfig before;
    if (!Get(card, &before)) std::abort();
    TCardConfig block = before;
    std::memcpy(&block, data, size < sizeof block ? size : sizeof block);
    DWORD none = 0;
    const bool taken = DeviceIoControl(card, IOCTL_COREIF_SET_CONFIG, &block, sizeof block, nullptr, 0, &none, nullptr);
    TCardConfig after;
    if (!Get(card, &after)) std::abort();
    if (std::memcmp(&after, taken ? &block : &before, sizeof after) != 0) std::abort();
    CloseHandle(card);
    if (!m.shutdown().empty()) std::abort();
    return 0;
}
