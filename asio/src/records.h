// The ASIO device's records and function codes as the library uses them:
// little-endian, packed, no pointers (user addresses travel as u64).
#pragma once

#include <cstddef>
#include <cstdint>

namespace dvasio {

constexpr uint32_t kAsioDeviceType = 0xC216;

// Function 0x800 + index; access 2 with an input buffer, 1 with only an
// output buffer, else 0.
constexpr uint32_t AsioFunctionCode(uint32_t function, bool has_input, bool has_output) {
    uint32_t access = has_input ? 2u : (has_output ? 1u : 0u);
    return 0xC2160003u | (function << 2) | (access << 14);
}
static_assert(AsioFunctionCode(0x800, false, true) == 0xC2166003u);
static_assert(AsioFunctionCode(0x803, true, false) == 0xC216A00Fu);

constexpr uint32_t IOCTL_ASIO_OPEN = 0x800;
constexpr uint32_t IOCTL_ASIO_CLOSE = 0x801;
constexpr uint32_t IOCTL_ASIO_MAP_DEVICE_TABLE = 0x802;
constexpr uint32_t IOCTL_ASIO_INIT = 0x803;
constexpr uint32_t IOCTL_ASIO_EXIT = 0x804;
constexpr uint32_t IOCTL_ASIO_GET_CARD_ORDER_COUNT = 0x814;
constexpr uint32_t IOCTL_ASIO_GET_CARD_ORDER = 0x815;
constexpr uint32_t IOCTL_ASIO_GET_CARD_ORDER_IDS = 0x816;
constexpr uint32_t IOCTL_ASIO_MAP_BUFFER_SIZE_LIST = 0x817;

constexpr uint32_t ASIO_DEVICE_ID_BASE = 0x47800000;
constexpr uint32_t ASIO_BUFSIZE_AUTO = 1;

#pragma pack(push, 1)

struct ASIO_MAP_DEVICE_TABLE_INPUT {
    uint64_t Client;
    uint32_t Rebuild;
};
static_assert(sizeof(ASIO_MAP_DEVICE_TABLE_INPUT) == 12);

// The head of an init request; NumDevices ids follow (at least room for
// one: the request is never shorter than 52 bytes).
struct ASIO_INIT_REQUEST {
    uint64_t Client;
    uint64_t Callback;
    uint64_t Cookie;
    uint32_t Priority;
    uint32_t BufferSize;
    uint32_t SampleRate;
    uint32_t ClockSource;
    uint32_t EmulateInt32;
    uint32_t NumDevices;
    uint32_t DeviceIds[1];
};
static_assert(sizeof(ASIO_INIT_REQUEST) == 52 && offsetof(ASIO_INIT_REQUEST, Priority) == 24 &&
              offsetof(ASIO_INIT_REQUEST, EmulateInt32) == 40 && offsetof(ASIO_INIT_REQUEST, DeviceIds) == 48);

struct ASIO_DEVICE_ENTRY {
    uint32_t Direction;  // 0 input, 1 output
    uint32_t DeviceId;
    uint64_t Reference;
    uint32_t NumChannels;
    uint32_t Reserved;
    char Name[32];  // not terminated at 32 characters
};
static_assert(sizeof(ASIO_DEVICE_ENTRY) == 56 && offsetof(ASIO_DEVICE_ENTRY, NumChannels) == 16 &&
              offsetof(ASIO_DEVICE_ENTRY, Name) == 24);

struct ASIO_DEVICE_TABLE {
    uint32_t NumInputDevices;
    uint32_t NumOutputDevices;
    uint64_t InputDevices;   // user address of the first input entry
    uint64_t OutputDevices;  // user address of the first output entry
};
static_assert(sizeof(ASIO_DEVICE_TABLE) == 24);

struct ASIO_CARD_ORDER {
    uint32_t NumDeviceIds;
    char Name[64];
};
static_assert(sizeof(ASIO_CARD_ORDER) == 68);

struct ASIO_BUFFER_SIZE_LIST {
    uint32_t NumEntries;
    uint64_t Entries;  // user address of NumEntries u32: 1 (auto), then the sizes
    uint32_t MinSize;
    uint32_t MaxSize;
};
static_assert(sizeof(ASIO_BUFFER_SIZE_LIST) == 20 && offsetof(ASIO_BUFFER_SIZE_LIST, MinSize) == 12);

#pragma pack(pop)

}  // namespace dvasio
