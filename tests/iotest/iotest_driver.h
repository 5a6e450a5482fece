// The I/O path's test driver: requests and records shared by the driver
// and the tests that drive it. Not a deliverable.
//
// Devices: "\Device\IoTest0" ("\\.\IoTest", buffered reads), attached to a
// root-enumerated physical device that carries the interface
// kIoTestInterface with the reference string "{ref}"; "\Device\IoTestExcl"
// ("\\.\IoTestExcl"), exclusive.
#pragma once

#include <cstdint>

#include "base/types.h"

inline constexpr GUID kIoTestInterface = {0x3c1e9a47, 0x51f2, 0x4d0b, {0x9a, 0x4e, 0x2f, 0x61, 0x0b, 0x7d, 0x11, 0xc3}};
inline constexpr GUID kIoTestNotify = {0x8d2f6b10, 0x7a3c, 0x4e55, {0xb1, 0x09, 0x6e, 0x2a, 0x4f, 0x90, 0x33, 0x7d}};
inline constexpr char16_t kIoTestReference[] = u"{ref}";

constexpr uint32_t iotest_code(uint32_t function, uint32_t method) { return (0x8123u << 16) | (function << 2) | method; }

// METHOD_BUFFERED: the output is the input; a short output gets what fits and
// STATUS_BUFFER_OVERFLOW.
inline constexpr uint32_t IOCTL_IOTEST_ECHO = iotest_code(0x800, 0);
// METHOD_BUFFERED, in u32 Win32 code: completes with the NTSTATUS that the
// drivers' translation gives that code (0 succeeds).
inline constexpr uint32_t IOCTL_IOTEST_STATUS = iotest_code(0x801, 0);
// METHOD_NEITHER, in u32[n], out u32[n] (in-out): out[i] += in[i]. A buffer
// the probe refuses gives STATUS_INVALID_PARAMETER.
inline constexpr uint32_t IOCTL_IOTEST_ADD = iotest_code(0x802, 3);
// METHOD_OUT_DIRECT, in u8 pattern: the output is filled with it.
inline constexpr uint32_t IOCTL_IOTEST_FILL = iotest_code(0x803, 2);
// METHOD_BUFFERED, in IoTestComplete: a DPC completes up to count pending
// reads (oldest first) with fill bytes after a u32 sequence number.
inline constexpr uint32_t IOCTL_IOTEST_COMPLETE_READS = iotest_code(0x804, 0);
// METHOD_BUFFERED, out IoTestStats.
inline constexpr uint32_t IOCTL_IOTEST_STATS = iotest_code(0x805, 0);
// METHOD_BUFFERED, out u64: the user address of the driver's page mapped
// read-write into the caller.
inline constexpr uint32_t IOCTL_IOTEST_MAP = iotest_code(0x806, 0);
// METHOD_BUFFERED, in u32 byte offset, out u32: the page's word as the
// kernel sees it.
inline constexpr uint32_t IOCTL_IOTEST_PEEK = iotest_code(0x807, 0);
// METHOD_BUFFERED, in u64 user address: unmaps the page from the caller.
inline constexpr uint32_t IOCTL_IOTEST_UNMAP = iotest_code(0x808, 0);
// METHOD_BUFFERED, in {u32 code, u32 value}: a custom notification
// kIoTestNotify on the physical device (20 data bytes {0, code, value, 0, 0}).
inline constexpr uint32_t IOCTL_IOTEST_NOTIFY = iotest_code(0x809, 0);
// METHOD_BUFFERED, in u32: disables (0) or enables the interface.
inline constexpr uint32_t IOCTL_IOTEST_INTERFACE = iotest_code(0x80A, 0);
// METHOD_BUFFERED, in {u64 address, u32 length}: the caller's bytes there,
// locked through an MDL, are each incremented. A lock the probe refuses
// gives STATUS_INVALID_PARAMETER. The device's mutex is held from the lock
// to the completion (CREATE takes it too), as a card driver holds its own.
inline constexpr uint32_t IOCTL_IOTEST_LOCK = iotest_code(0x80B, 0);

// METHOD_BUFFERED, out: pended like a read, completed by
// IOCTL_IOTEST_COMPLETE_READS with the same bytes.
inline constexpr uint32_t IOCTL_IOTEST_PEND = iotest_code(0x80C, 0);

// METHOD_BUFFERED, in IoTestHold: the caller's bytes stay locked through an
// MDL after the request (one hold at a time: STATUS_DEVICE_BUSY). A
// periodic timer's DPC then writes tick numbers 1..ticks into the range's
// first and last u32, each every period_ms.
inline constexpr uint32_t IOCTL_IOTEST_HOLD = iotest_code(0x80D, 0);
// METHOD_BUFFERED: stops the timer and unlocks the held bytes (any caller).
inline constexpr uint32_t IOCTL_IOTEST_RELEASE = iotest_code(0x80E, 0);

// METHOD_BUFFERED, in IoTestLock: the caller's bytes there are probed for
// write and each incremented in place, at the caller's own address (as a
// driver reaches a pointer of its caller's once the probe passed). A
// refused probe fails the request with the status it raised.
inline constexpr uint32_t IOCTL_IOTEST_POKE = iotest_code(0x80F, 0);

struct IoTestHold {
    uint64_t address;
    uint32_t length;
    uint32_t ticks;
    uint32_t period_ms;
    uint32_t reserved;
};
static_assert(sizeof(IoTestHold) == 24);

struct IoTestComplete {
    uint32_t count;
    uint32_t fill;
};

struct IoTestStats {
    uint32_t creates;
    uint32_t cleanups;
    uint32_t closes;
    uint32_t reads_pended;
    uint32_t reads_cancelled;
    uint32_t reads_completed;
    uint32_t reads_queued;  // pending now
    uint32_t last_boost;    // the priority boost of the last read completion
    char16_t last_name[32]; // the FileName of the last CREATE
};
static_assert(sizeof(IoTestStats) == 96);

struct IoTestLock {
    uint64_t address;
    uint32_t length;
    uint32_t reserved;
};
static_assert(sizeof(IoTestLock) == 16);

extern "C" NTSTATUS DriverEntry(struct DRIVER_OBJECT* DriverObject, struct UNICODE_STRING* RegistryPath);
