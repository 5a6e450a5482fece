// The ASIO device as the driver and user mode share it: one device for all
// cards, "\\.\tavrinzx8Asio" followed by its three-digit index, listed in
// the volatile "Devices" key of the driver's parameters key. Its function
// codes and the records that cross (little-endian, packed; user addresses
// travel as u64).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t FILE_DEVICE_TAVRIN_ASIO = 0xC216;
// The link name's stem and the "Devices" value's name stem (then 000..999);
// the value's data is the device type.
inline constexpr char16_t ASIO_DEVICE_STEM[] = u"tavrinzx8Asio";

// Function 0x800 + index; access 2 with an input buffer, 1 with only an
// output buffer, else 0. The driver reads only the function number.
constexpr uint32_t AsioFunctionCode(uint32_t function, bool has_input, bool has_output) {
    const uint32_t access = has_input ? 2u : (has_output ? 1u : 0u);
    return 0xC2160003u | (function << 2) | (access << 14);
}
static_assert(AsioFunctionCode(0x800, false, true) == 0xC2166003u);
static_assert(AsioFunctionCode(0x803, true, false) == 0xC216A00Fu);
constexpr uint32_t AsioFunctionOf(uint32_t code) { return (code >> 2) & 0xFFF; }

constexpr uint32_t IOCTL_ASIO_OPEN = 0x800;
constexpr uint32_t IOCTL_ASIO_CLOSE = 0x801;
constexpr uint32_t IOCTL_ASIO_MAP_DEVICE_TABLE = 0x802;
constexpr uint32_t IOCTL_ASIO_INIT = 0x803;
constexpr uint32_t IOCTL_ASIO_EXIT = 0x804;
constexpr uint32_t IOCTL_ASIO_GET_CHANNELS = 0x805;
constexpr uint32_t IOCTL_ASIO_GET_BUFFER_SIZE = 0x806;
constexpr uint32_t IOCTL_ASIO_GET_LATENCIES = 0x807;
constexpr uint32_t IOCTL_ASIO_CAN_SAMPLE_RATE = 0x808;
constexpr uint32_t IOCTL_ASIO_GET_SAMPLE_RATE = 0x809;
constexpr uint32_t IOCTL_ASIO_SET_SAMPLE_RATE = 0x80A;
constexpr uint32_t IOCTL_ASIO_GET_CLOCK_SOURCES = 0x80B;
constexpr uint32_t IOCTL_ASIO_SET_CLOCK_SOURCE = 0x80C;
constexpr uint32_t IOCTL_ASIO_GET_SAMPLE_POSITION = 0x80D;
constexpr uint32_t IOCTL_ASIO_GET_CHANNEL_INFO = 0x80E;
constexpr uint32_t IOCTL_ASIO_CREATE_BUFFERS = 0x80F;
constexpr uint32_t IOCTL_ASIO_DISPOSE_BUFFERS = 0x810;
constexpr uint32_t IOCTL_ASIO_START = 0x811;
constexpr uint32_t IOCTL_ASIO_STOP = 0x812;
constexpr uint32_t IOCTL_ASIO_SET_INPUT_MONITOR = 0x813;
constexpr uint32_t IOCTL_ASIO_GET_CARD_ORDER_COUNT = 0x814;
constexpr uint32_t IOCTL_ASIO_GET_CARD_ORDER = 0x815;
constexpr uint32_t IOCTL_ASIO_GET_CARD_ORDER_IDS = 0x816;
constexpr uint32_t IOCTL_ASIO_MAP_BUFFER_SIZE_LIST = 0x817;
constexpr uint32_t IOCTL_ASIO_OUTPUT_READY = 0x818;
constexpr uint32_t IOCTL_ASIO_SELECT_DEVICES = 0x819;
constexpr uint32_t IOCTL_ASIO_RELEASE_DEVICES = 0x81A;
constexpr uint32_t IOCTL_ASIO_GET_CHANNEL_STATES = 0x81B;
constexpr uint32_t IOCTL_ASIO_SET_STATUS_BUFFER = 0x81C;
constexpr uint32_t kAsioFunctionCount = 29;

constexpr uint32_t ASIO_DEVICE_ID_BASE = 0x47800000;
constexpr uint32_t ASIO_BUFSIZE_AUTO = 1;
constexpr uint32_t NTFY_ASIO_SWITCH = 0x40005;
constexpr uint32_t kAsioMaxChannels = 512;

#pragma pack(push, 1)

// Input of MAP_DEVICE_TABLE.
struct ASIO_MAP_DEVICE_TABLE_INPUT {
    uint64_t Client;
    uint32_t Rebuild;
};
static_assert(sizeof(ASIO_MAP_DEVICE_TABLE_INPUT) == 12 && offsetof(ASIO_MAP_DEVICE_TABLE_INPUT, Rebuild) == 8);

// The head of an init or selection request; NumDevices ids follow (the
// request is never shorter than 52 bytes).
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
static_assert(sizeof(ASIO_INIT_REQUEST) == 52 && offsetof(ASIO_INIT_REQUEST, Callback) == 8 &&
              offsetof(ASIO_INIT_REQUEST, Cookie) == 16 && offsetof(ASIO_INIT_REQUEST, Priority) == 24 &&
              offsetof(ASIO_INIT_REQUEST, BufferSize) == 28 && offsetof(ASIO_INIT_REQUEST, SampleRate) == 32 &&
              offsetof(ASIO_INIT_REQUEST, ClockSource) == 36 && offsetof(ASIO_INIT_REQUEST, EmulateInt32) == 40 &&
              offsetof(ASIO_INIT_REQUEST, NumDevices) == 44 && offsetof(ASIO_INIT_REQUEST, DeviceIds) == 48);
constexpr uint32_t kAsioInitRequestHead = offsetof(ASIO_INIT_REQUEST, DeviceIds);

struct ASIO_DEVICE_ENTRY {
    uint32_t Direction;  // 0 input, 1 output
    uint32_t DeviceId;
    uint64_t Reference;  // the driver's; clients do not interpret it
    uint32_t NumChannels;
    uint32_t Reserved;
    char Name[32];  // not terminated at 32 characters
};
static_assert(sizeof(ASIO_DEVICE_ENTRY) == 56 && offsetof(ASIO_DEVICE_ENTRY, DeviceId) == 4 &&
              offsetof(ASIO_DEVICE_ENTRY, Reference) == 8 && offsetof(ASIO_DEVICE_ENTRY, NumChannels) == 16 &&
              offsetof(ASIO_DEVICE_ENTRY, Reserved) == 20 && offsetof(ASIO_DEVICE_ENTRY, Name) == 24);

// The mapped device table: this head, the input entries, the output entries.
struct ASIO_DEVICE_TABLE {
    uint32_t NumInputDevices;
    uint32_t NumOutputDevices;
    uint64_t InputDevices;   // user address of the first input entry
    uint64_t OutputDevices;  // user address of the first output entry
};
static_assert(sizeof(ASIO_DEVICE_TABLE) == 24 && offsetof(ASIO_DEVICE_TABLE, NumOutputDevices) == 4 &&
              offsetof(ASIO_DEVICE_TABLE, InputDevices) == 8 && offsetof(ASIO_DEVICE_TABLE, OutputDevices) == 16);

struct ASIO_CARD_ORDER {
    uint32_t NumDeviceIds;
    char Name[64];
};
static_assert(sizeof(ASIO_CARD_ORDER) == 68 && offsetof(ASIO_CARD_ORDER, Name) == 4);

struct ASIO_BUFFER_SIZE_LIST {
    uint32_t NumEntries;
    uint64_t Entries;  // user address of NumEntries u32: 1 (auto), then the sizes
    uint32_t MinSize;
    uint32_t MaxSize;
};
static_assert(sizeof(ASIO_BUFFER_SIZE_LIST) == 20 && offsetof(ASIO_BUFFER_SIZE_LIST, Entries) == 4 &&
              offsetof(ASIO_BUFFER_SIZE_LIST, MinSize) == 12 && offsetof(ASIO_BUFFER_SIZE_LIST, MaxSize) == 16);

// The ASIO channel information followed by the channel's device id.
struct ASIO_CHANNEL_INFO_EX {
    int32_t Channel;   // in
    int32_t IsInput;   // in
    int32_t IsActive;  // out
    int32_t ChannelGroup;
    int32_t Type;
    char Name[32];
    uint32_t DeviceId;
};
static_assert(sizeof(ASIO_CHANNEL_INFO_EX) == 56 && offsetof(ASIO_CHANNEL_INFO_EX, IsInput) == 4 &&
              offsetof(ASIO_CHANNEL_INFO_EX, IsActive) == 8 && offsetof(ASIO_CHANNEL_INFO_EX, ChannelGroup) == 12 &&
              offsetof(ASIO_CHANNEL_INFO_EX, Type) == 16 && offsetof(ASIO_CHANNEL_INFO_EX, Name) == 20 &&
              offsetof(ASIO_CHANNEL_INFO_EX, DeviceId) == 52);

// Per channel: 0 no state, 1 its clock is not locked, 2 locked.
struct ASIO_CHANNEL_STATES {
    uint32_t Changed;  // 1 nothing changed since the last fill, 2 something did; stored last
    uint32_t Input[kAsioMaxChannels];
    uint32_t Output[kAsioMaxChannels];
};
static_assert(sizeof(ASIO_CHANNEL_STATES) == 4100 && offsetof(ASIO_CHANNEL_STATES, Input) == 4 &&
              offsetof(ASIO_CHANNEL_STATES, Output) == 2052);

// The reply of a pending read: a 16-byte header, a 108-byte body.
struct ASIO_SWITCH_MSG {
    uint32_t Code;    // NTFY_ASIO_SWITCH
    uint32_t Length;  // 108 (at queue time: the read length - 16)
    uint64_t Reserved;
    uint64_t Client;
    uint32_t BufferIndex;
    uint64_t Cookie;
    uint32_t SampleRate;
    uint32_t RateChanged;
    uint64_t SamplePosition;
    uint64_t SystemTime;
    uint8_t ClientStamps[16];
    uint64_t InterruptTime;
    uint8_t Unused[40];
};
static_assert(sizeof(ASIO_SWITCH_MSG) == 124 && offsetof(ASIO_SWITCH_MSG, Length) == 4 &&
              offsetof(ASIO_SWITCH_MSG, Reserved) == 8 && offsetof(ASIO_SWITCH_MSG, Client) == 16 &&
              offsetof(ASIO_SWITCH_MSG, BufferIndex) == 24 && offsetof(ASIO_SWITCH_MSG, Cookie) == 28 &&
              offsetof(ASIO_SWITCH_MSG, SampleRate) == 36 && offsetof(ASIO_SWITCH_MSG, RateChanged) == 40 &&
              offsetof(ASIO_SWITCH_MSG, SamplePosition) == 44 && offsetof(ASIO_SWITCH_MSG, SystemTime) == 52 &&
              offsetof(ASIO_SWITCH_MSG, ClientStamps) == 60 && offsetof(ASIO_SWITCH_MSG, InterruptTime) == 76 &&
              offsetof(ASIO_SWITCH_MSG, Unused) == 84);
constexpr uint32_t kAsioSwitchHeader = 16;
constexpr uint32_t kAsioSwitchBody = 108;

// The ASIO records that cross as they are.
struct ASIO_BUFFER_INFO {
    int32_t IsInput;
    int32_t ChannelNum;
    uint64_t Buffers[2];
};
static_assert(sizeof(ASIO_BUFFER_INFO) == 24 && offsetof(ASIO_BUFFER_INFO, Buffers) == 8);

struct ASIO_CLOCK_SOURCE {
    int32_t Index;
    int32_t AssociatedChannel;
    int32_t AssociatedGroup;
    int32_t IsCurrentSource;
    char Name[32];
};
static_assert(sizeof(ASIO_CLOCK_SOURCE) == 48 && offsetof(ASIO_CLOCK_SOURCE, IsCurrentSource) == 12 &&
              offsetof(ASIO_CLOCK_SOURCE, Name) == 16);

struct ASIO_INPUT_MONITOR {
    int32_t Input;
    int32_t Output;
    int32_t Gain;
    int32_t State;
    int32_t Pan;
};
static_assert(sizeof(ASIO_INPUT_MONITOR) == 20 && offsetof(ASIO_INPUT_MONITOR, Pan) == 16);

#pragma pack(pop)
