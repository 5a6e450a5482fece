// The core-interface device protocol as the driver and user mode share it:
// the card's interface, its device-control codes, the request channel's
// records and result codes. Fixed-width fields, little-endian, no pointers.
//
//   HANDLE h = CreateFileW(path of GUID_DEVINTERFACE_COREIF ...);
//   DeviceIoControl(h, IOCTL_COREIF_GET_CONFIG, nullptr, 0, &block, sizeof block, &got, nullptr);
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/devioctl.h"
#include "base/types.h"

// {77B07877-B274-4EB8-A50A-C65B89898459}
inline constexpr GUID GUID_DEVINTERFACE_COREIF = {0x77B07877, 0xB274, 0x4EB8,
                                                  {0xA5, 0x0A, 0xC6, 0x5B, 0x89, 0x89, 0x84, 0x59}};
// The file name of a core-interface handle is "\" and this.
inline constexpr char16_t COREIF_REFERENCE_STRING[] = u"{8AABA140-29B9-407a-B57B-E27237A831E4}";

constexpr uint32_t FILE_DEVICE_COREIF = 0xC211;
constexpr uint16_t COREIF_VERSION = 1078;

constexpr uint32_t CoreIfCode(uint32_t function, uint32_t method) {
    return CTL_CODE(FILE_DEVICE_COREIF, function, method, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
}

constexpr uint32_t IOCTL_COREIF_GET_VERSION = CoreIfCode(0x800, METHOD_BUFFERED);
constexpr uint32_t IOCTL_COREIF_CONFIGURABLE = CoreIfCode(0x802, METHOD_BUFFERED);
constexpr uint32_t IOCTL_COREIF_GET_CONFIG = CoreIfCode(0x803, METHOD_BUFFERED);
constexpr uint32_t IOCTL_COREIF_SET_CONFIG = CoreIfCode(0x804, METHOD_BUFFERED);
constexpr uint32_t IOCTL_COREIF_RESTORE_HW = CoreIfCode(0x808, METHOD_BUFFERED);
constexpr uint32_t IOCTL_COREIF_ALLOC_BUFFER = CoreIfCode(0x809, METHOD_BUFFERED);
constexpr uint32_t IOCTL_COREIF_FREE_BUFFER = CoreIfCode(0x80A, METHOD_BUFFERED);
constexpr uint32_t IOCTL_COREIF_READ_BUFFER = CoreIfCode(0x80B, METHOD_OUT_DIRECT);
constexpr uint32_t IOCTL_COREIF_WRITE_BUFFER = CoreIfCode(0x80C, METHOD_OUT_DIRECT);
constexpr uint32_t IOCTL_COREIF_MAP_MEMORY_RANGE = CoreIfCode(0x80D, METHOD_BUFFERED);
constexpr uint32_t IOCTL_COREIF_UNMAP = CoreIfCode(0x80E, METHOD_BUFFERED);
// The request channel: functions 0x810 .. 0x819, out direct.
constexpr uint32_t kCoreIfChannelFirstFunction = 0x810;
constexpr uint32_t kCoreIfChannelFunctions = 10;
constexpr uint32_t IOCTL_COREIF_GET = CoreIfCode(0x812, METHOD_OUT_DIRECT);
constexpr uint32_t IOCTL_COREIF_SET = CoreIfCode(0x813, METHOD_OUT_DIRECT);
constexpr uint32_t IOCTL_COREIF_GET_UNLOCKED = CoreIfCode(0x818, METHOD_OUT_DIRECT);
constexpr uint32_t IOCTL_COREIF_SET_UNLOCKED = CoreIfCode(0x819, METHOD_OUT_DIRECT);

static_assert(IOCTL_COREIF_GET_VERSION == 0xC211E000);
static_assert(IOCTL_COREIF_CONFIGURABLE == 0xC211E008);
static_assert(IOCTL_COREIF_GET_CONFIG == 0xC211E00C);
static_assert(IOCTL_COREIF_SET_CONFIG == 0xC211E010);
static_assert(IOCTL_COREIF_RESTORE_HW == 0xC211E020);
static_assert(IOCTL_COREIF_ALLOC_BUFFER == 0xC211E024);
static_assert(IOCTL_COREIF_FREE_BUFFER == 0xC211E028);
static_assert(IOCTL_COREIF_READ_BUFFER == 0xC211E02E);
static_assert(IOCTL_COREIF_WRITE_BUFFER == 0xC211E032);
static_assert(IOCTL_COREIF_MAP_MEMORY_RANGE == 0xC211E034);
static_assert(IOCTL_COREIF_UNMAP == 0xC211E038);
static_assert(IOCTL_COREIF_GET == 0xC211E04A);
static_assert(IOCTL_COREIF_SET == 0xC211E04E);
static_assert(IOCTL_COREIF_GET_UNLOCKED == 0xC211E062);
static_assert(IOCTL_COREIF_SET_UNLOCKED == 0xC211E066);

// Result codes of the request channel's replies.
constexpr int32_t COREIF_RES_OK = 1;
constexpr int32_t COREIF_RES_NOBUFFER = -1;
constexpr int32_t COREIF_RES_UNSUPPORTED = -9;
constexpr int32_t COREIF_RES_FAIL = -10;
constexpr int32_t COREIF_RES_ERROR = -11;

#pragma pack(push, 4)
// The request channel's input: the request's id, then its arguments.
struct COREIF_REQUEST {
    int32_t Id;
    uint8_t Args[1];  // input length - 4 bytes
};
// Its output: the result, the length of the data, then the data.
struct COREIF_REPLY {
    int32_t Result;
    int32_t Length;
    uint8_t Data[1];  // output length - 8 bytes
};
// A common buffer of the card mapped into the caller (52 bytes; the copy
// requests add Offset and Length: 60).
struct COREIF_BUFFER_DESC {
    uint8_t Reserved0[8];
    uint32_t Size;
    uint64_t UserAddress;
    uint64_t BusAddress;
    uint8_t Reserved1[8];
    uint64_t KernelAddress;
    uint64_t OwnerProcess;
};
struct COREIF_BUFFER_COPY {
    COREIF_BUFFER_DESC Buffer;
    uint32_t Offset;
    uint32_t Length;
};
#pragma pack(pop)
constexpr uint32_t kCoreIfRequestHead = offsetof(COREIF_REQUEST, Args);
constexpr uint32_t kCoreIfReplyHead = offsetof(COREIF_REPLY, Data);
static_assert(kCoreIfRequestHead == 4);
static_assert(offsetof(COREIF_REPLY, Result) == 0);
static_assert(offsetof(COREIF_REPLY, Length) == 4);
static_assert(kCoreIfReplyHead == 8);
static_assert(sizeof(COREIF_BUFFER_DESC) == 52);
static_assert(offsetof(COREIF_BUFFER_DESC, Size) == 8);
static_assert(offsetof(COREIF_BUFFER_DESC, UserAddress) == 12);
static_assert(offsetof(COREIF_BUFFER_DESC, BusAddress) == 20);
static_assert(offsetof(COREIF_BUFFER_DESC, KernelAddress) == 36);
static_assert(offsetof(COREIF_BUFFER_DESC, OwnerProcess) == 44);
static_assert(sizeof(COREIF_BUFFER_COPY) == 60);
static_assert(offsetof(COREIF_BUFFER_COPY, Offset) == 52);
static_assert(offsetof(COREIF_BUFFER_COPY, Length) == 56);
