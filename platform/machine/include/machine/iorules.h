// Which bytes of a device request's buffers travel, and which come back:
// the one rule the kernel's I/O manager and both device transports (the
// program's own memory, simhost's shadow copies) follow.
//
// By major function, control code and the device's flags:
//   device control, METHOD_BUFFERED  the input is read; the output is
//                                    written (Information bytes of it come
//                                    back unless the status is an error)
//   METHOD_IN_DIRECT                 the input is read; the output is locked
//                                    for read: the driver reads what it
//                                    holds (and may write it when the caller
//                                    can)
//   METHOD_OUT_DIRECT, METHOD_NEITHER the input is read; the output is read
//                                    and written in place (all of it comes
//                                    back unless the status is an error)
//   read                             the buffer is written (Information
//                                    bytes come back unless an error)
//   write                            the buffer is read
// A caller that does not know the device's flags (a remote client) needs
// only what travels in, which never depends on them.
#pragma once

#include <algorithm>
#include <cstdint>

namespace iorules {

// Major functions of the user-mode requests (the kernel's IRP_MJ_* values).
inline constexpr uint8_t kMajorRead = 0x03;
inline constexpr uint8_t kMajorWrite = 0x04;
inline constexpr uint8_t kMajorDeviceControl = 0x0E;
inline constexpr uint8_t kMajorInternalDeviceControl = 0x0F;

// Device flags that choose a read's or write's transfer (DO_BUFFERED_IO, DO_DIRECT_IO).
inline constexpr uint32_t kDeviceBufferedIo = 0x00000004;
inline constexpr uint32_t kDeviceDirectIo = 0x00000010;

enum class Transfer : uint8_t { buffered, direct, neither };

struct Plan {
    Transfer transfer = Transfer::neither;
    bool control = false;        // a device control
    bool input = false;          // the input buffer is read
    bool output = false;         // the request has an output buffer
    bool output_read = false;    // the driver may read what the output holds (its bytes travel in)
    bool output_write = false;   // the output must be writable
    bool output_whole = false;   // all of the output comes back, not Information bytes
    bool lock_for_write = false; // direct: the MDL is probed for write
};

inline constexpr uint32_t method_of(uint32_t code) { return code & 3; }

constexpr bool is_control(uint8_t major) {
    return major == kMajorDeviceControl || major == kMajorInternalDeviceControl;
}
constexpr bool is_known(uint8_t major) { return is_control(major) || major == kMajorRead || major == kMajorWrite; }

// device_flags: the top device's flags (used for read and write only).
constexpr Plan plan(uint8_t major, uint32_t code, uint32_t device_flags) {
    Plan p;
    if (is_control(major)) {
        p.control = true;
        p.input = true;
        p.output = true;
        switch (method_of(code)) {
        case 0:
            p.transfer = Transfer::buffered;
            p.output_write = true;
            break;
        case 1:
            p.transfer = Transfer::direct;
            p.output_read = true;
            p.output_whole = true;
            break;
        case 2:
            p.transfer = Transfer::direct;
            p.output_read = p.output_write = p.lock_for_write = true;
            p.output_whole = true;
            break;
        default:
            p.transfer = Transfer::neither;
            p.output_read = p.output_write = true;
            p.output_whole = true;
            break;
        }
        return p;
    }
    p.transfer = (device_flags & kDeviceBufferedIo) ? Transfer::buffered
                 : (device_flags & kDeviceDirectIo) ? Transfer::direct
                                                     : Transfer::neither;
    if (major == kMajorRead) {
        p.output = p.output_write = p.lock_for_write = true;
    } else {
        p.input = true;
    }
    return p;
}

// Bytes of the output, from its start, that go back to the caller when the
// request ends with status and information: none on an error, otherwise
// Information bytes (at most the buffer) or the whole buffer.
constexpr uint32_t returned_bytes(const Plan& p, int32_t status, uint64_t information, uint32_t out_length,
                                  bool writable = true) {
    const bool error = (static_cast<uint32_t>(status) >> 30) == 3;
    if (!p.output || error || !writable) return 0;
    if (p.output_whole) return out_length;
    return static_cast<uint32_t>(std::min<uint64_t>(information, out_length));
}

}  // namespace iorules
