// Random control codes, request ids, lengths and bytes on a card's
// core-interface handle. Each step is {u8 code, u16 input length, u16
// output length, input bytes}: the code picks one of the card's codes (or
// a neighbour), the input starts with the request id. A second handle
// holds a buffer with a known pattern: after every step it must still read
// back (a descriptor naming it, see "HELDBUFF" below, reaches it only through
// its own handle), and the machine must still answer on both handles. Nothing may crash
// and the machine must shut down clean. (One machine per input.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tavrinzx8/coreif.h"
#include "testmachine/interfaces.h"
#include "testmachine/machine.h"
#include "win32/device.h"
#include "win32/setupapi.h"

namespace {

HANDLE OpenCard() {
    const auto paths = testmachine::interface_paths(GUID_DEVINTERFACE_COREIF);
    if (paths.empty()) return INVALID_HANDLE_VALUE;
    return CreateFileW(paths.front().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

constexpr uint32_t kCodes[] = {
    IOCTL_COREIF_GET_VERSION,   IOCTL_COREIF_CONFIGURABLE,  IOCTL_COREIF_GET_CONFIG,    IOCTL_COREIF_RESTORE_HW,
    IOCTL_COREIF_ALLOC_BUFFER,  IOCTL_COREIF_FREE_BUFFER,   IOCTL_COREIF_READ_BUFFER,   IOCTL_COREIF_WRITE_BUFFER,
    IOCTL_COREIF_MAP_MEMORY_RANGE, IOCTL_COREIF_UNMAP,      IOCTL_COREIF_GET,           IOCTL_COREIF_SET,
    IOCTL_COREIF_GET_UNLOCKED,  IOCTL_COREIF_SET_UNLOCKED,  CoreIfCode(0x810, METHOD_OUT_DIRECT),
    CoreIfCode(0x815, METHOD_OUT_DIRECT), CoreIfCode(0x812, METHOD_BUFFERED), 0xC211E07C,
};

bool Alive(HANDLE h) {
    uint16_t version = 0;
    DWORD got = 0;
    return DeviceIoControl(h, IOCTL_COREIF_GET_VERSION, nullptr, 0, &version, sizeof version, &got, nullptr) &&
           version == COREIF_VERSION;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    testmachine::Machine m;
    m.plug(0, 0x4982, 0x02);
    HANDLE card = OpenCard();
    HANDLE other = OpenCard();
    if (card == INVALID_HANDLE_VALUE || other == INVALID_HANDLE_VALUE) std::abort();
    COREIF_BUFFER_DESC held{};
    held.Size = 4096;
    DWORD got = 0;
    if (!DeviceIoControl(other, IOCTL_COREIF_ALLOC_BUFFER, &held, sizeof held, &held, sizeof held, &got, nullptr))
        std::abort();
    auto* pattern = reinterpret_cast<uint8_t*>(held.UserAddress);
    for (int i = 0; i < 4096; ++i) pattern[i] = static_cast<uint8_t>(i * 7);

    std::vector<uint8_t> in, out;
    size_t at = 0;
    for (int steps = 0; at + 5 <= size && steps < 64; ++steps) {
        const uint32_t code = kCodes[data[at] % (sizeof kCodes / sizeof kCodes[0])];
        const size_t inLen = (data[at + 1] | data[at + 2] << 8) % 1400;
        const size_t outLen = (data[at + 3] | data[at + 4] << 8) % 1400;
        at += 5;
        in.assign(inLen, 0);
        const size_t take = inLen < size - at ? inLen : size - at;
        if (take) std::memcpy(in.data(), data + at, take);
        at += take;
        // A descriptor whose id field reads "HELDBUFF" names the other
        // handle's buffer: a forged descriptor that must reach nothing.
        if (inLen >= offsetof(COREIF_BUFFER_DESC, BufferId) + 8 &&
            std::memcmp(in.data() + offsetof(COREIF_BUFFER_DESC, BufferId), "HELDBUFF", 8) == 0)
            std::memcpy(in.data() + offsetof(COREIF_BUFFER_DESC, BufferId), &held.BufferId, 8);
        out.assign(outLen, 0xA5);
        DeviceIoControl(card, code, inLen ? in.data() : nullptr, static_cast<DWORD>(inLen),
                        outLen ? out.data() : nullptr, static_cast<DWORD>(outLen), &got, nullptr);
        if (got > outLen) std::abort();
        if (!Alive(card) || !Alive(other)) std::abort();
        for (int i = 0; i < 4096; ++i)
            if (pattern[i] != static_cast<uint8_t>(i * 7)) std::abort();
    }
    CloseHandle(card);
    CloseHandle(other);
    if (!m.shutdown().empty()) std::abort();
    return 0;
}
