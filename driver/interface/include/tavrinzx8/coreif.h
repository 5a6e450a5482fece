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
// requests add Offset and Length: 60). The buffer is named by an id that
// the allocating handle alone resolves (at the kernel address's place, no
// host address crosses), its owner by the process id.
struct COREIF_BUFFER_DESC {
    uint8_t Reserved0[8];
    uint32_t Size;
    uint64_t UserAddress;
    uint64_t BusAddress;
    uint8_t Reserved1[8];
    uint64_t BufferId;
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
static_assert(offsetof(COREIF_BUFFER_DESC, BufferId) == 36);
static_assert(offsetof(COREIF_BUFFER_DESC, OwnerProcess) == 44);
static_assert(sizeof(COREIF_BUFFER_COPY) == 60);
static_assert(offsetof(COREIF_BUFFER_COPY, Offset) == 52);
static_assert(offsetof(COREIF_BUFFER_COPY, Length) == 56);

// ---------------------------------------------------------------- request ids
enum : int32_t {
    COREIF_REQ_CLOCK_STATES = 8,
    COREIF_REQ_PAIR_CHECK = 11,
    COREIF_REQ_PAIR_STATE = 12,
    COREIF_REQ_PCI_CONFIG = 13,
    COREIF_REQ_REGISTER_WINDOW = 14,
    COREIF_REQ_REGISTER_VALUE = 15,
    COREIF_REQ_MIDI_OUT_VALUE = 18,
    COREIF_REQ_HARDWARE_ID = 19,
    COREIF_REQ_PRODUCT_INFO = 32,
    COREIF_REQ_FW_HEADER = 64,
    COREIF_REQ_FW_DATA = 65,
    COREIF_REQ_FW_STATUS = 66,
    COREIF_REQ_FW_START = 67,
    COREIF_REQ_TDM_STATE = 68,
    COREIF_REQ_TDM_SET = 69,
    COREIF_REQ_REINIT = 70,
    COREIF_REQ_CHIP_REGISTER = 71,
    COREIF_REQ_CODEC_REGISTER = 72,
    COREIF_REQ_CODEC_REINIT = 73,
    COREIF_REQ_SPI_TRANSFER = 74,
    COREIF_REQ_SPI_RELEASE = 75,
    COREIF_REQ_PCIE_CONFIG_DUMP = 76,
    COREIF_REQ_PCIE_CONFIG_INIT = 77,
    COREIF_REQ_PAIR_ROUTE_GET = 78,
    COREIF_REQ_PAIR_ROUTE_SET = 79,
    COREIF_REQ_OUTPUT_ROUTE = 80,
    COREIF_REQ_OUTPUT_VOLUME = 81,
    COREIF_REQ_FPGA_RESET = 82,
    COREIF_REQ_FPGA_REINIT = 83,
};

// ---------------------------------------------------------------- request records
#pragma pack(push, 4)
constexpr uint32_t kRegisterWindowWords = 64;
// Request 14: Count words from byte offset Offset of register window Index
// (0x2800 .. 0x4FFF of window 0: the DSP register image; 0x5400 + 8 x entry:
// the pre-DSP table, one word per entry).
struct REGISTER_WINDOW_ARGS {
    uint32_t Index;
    uint32_t Offset;
    uint32_t Count;
    uint32_t Values[kRegisterWindowWords];
};
constexpr uint32_t kDspImageFirst = 0x2800;
constexpr uint32_t kDspImageEnd = 0x5000;
constexpr uint32_t kDspTableFirst = 0x5400;
constexpr uint32_t kDspTableStride = 8;  // address bytes per table entry

// Request 15: Kind 1 the word at byte offset Address of window 0, Kind 0
// the described register at byte offset Address.
struct REGISTER_VALUE_ARGS {
    int32_t Kind;
    uint32_t Address;
    uint32_t Value;
};
struct MIDI_OUT_VALUE_ARGS {
    uint32_t Port;
    int32_t Value;
};
struct COREIF_FW_STATUS {
    uint32_t State;
    uint32_t Error;
    uint32_t Progress;
};
struct COREIF_FW_BLOCK {
    uint64_t Address;
    uint32_t Length;
    uint32_t Error;
};
struct COREIF_PAIR_ARGS {
    int32_t Block;
    int32_t Direction;  // 0 input, 1 output
    int32_t Pair;
    int32_t Reserved;
};
struct COREIF_CHIP_REG {
    int32_t Kind;  // 0 read, 1 write
    int32_t Chip;
    int32_t Reg;
    int32_t Mask;
    uint16_t Data;
    uint16_t Reserved;
};
struct COREIF_CODEC_REG {
    int32_t CodecType;
    int32_t Write;
    int32_t CS;
    int32_t Reg;
    int32_t Val;
};
struct COREIF_SPI_XFER {
    uint32_t Device;
    uint32_t ReadBits;
    uint32_t WriteBits;
    uint8_t Receive[128];
    uint8_t Send[128];
};
struct COREIF_ROUTE {
    int32_t OutChn;
    int32_t Mode;
    int32_t InpChn;
};
struct COREIF_VOLUME {
    int32_t OutChn;
    int32_t Volume;  // 0 .. 0x8000 (unity)
};
constexpr int32_t kCoreIfUnityVolume = 0x8000;
// Request 8: the card's clock sources.
struct TClkSrcState {
    uint32_t Locked;     // 1 locked
    uint32_t Rate;       // the effective rate
    uint32_t Requested;  // the rate last asked for
    uint32_t Status[11]; // [1] 1 after the first reply, [2] WcTerm, [3] WcMode,
                         // [4] the AES port exists, [6] its signal bit
};
constexpr uint32_t kClkSrcStateSlots = 16;
struct TClkSrcStates {
    uint32_t Cm;               // TClockMode from the mode bits
    uint32_t Current;          // the current source's index
    uint32_t SyncBusMaster;    // LongBool
    uint32_t NumClockSources;  // 4, 5 or 8
    TClkSrcState States[kClkSrcStateSlots];
};
// Requests 68 and 69: a TDM output channel.
struct COREIF_TDM_ARGS {
    uint32_t TdmChn;
    uint32_t On;
};
#pragma pack(pop)
static_assert(sizeof(TClkSrcState) == 56);
static_assert(offsetof(TClkSrcState, Status) == 12);
static_assert(sizeof(TClkSrcStates) == 912);
static_assert(offsetof(TClkSrcStates, States) == 16);
static_assert(sizeof(COREIF_TDM_ARGS) == 8);
static_assert(sizeof(REGISTER_WINDOW_ARGS) == 268);
static_assert(offsetof(REGISTER_WINDOW_ARGS, Count) == 8);
static_assert(offsetof(REGISTER_WINDOW_ARGS, Values) == 12);
static_assert(sizeof(REGISTER_VALUE_ARGS) == 12);
static_assert(sizeof(MIDI_OUT_VALUE_ARGS) == 8);
static_assert(sizeof(COREIF_FW_STATUS) == 12);
static_assert(sizeof(COREIF_FW_BLOCK) == 16);
static_assert(offsetof(COREIF_FW_BLOCK, Length) == 8);
static_assert(offsetof(COREIF_FW_BLOCK, Error) == 12);
static_assert(sizeof(COREIF_PAIR_ARGS) == 16);
static_assert(sizeof(COREIF_CHIP_REG) == 20);
static_assert(offsetof(COREIF_CHIP_REG, Data) == 16);
static_assert(sizeof(COREIF_CODEC_REG) == 20);
static_assert(sizeof(COREIF_SPI_XFER) == 268);
static_assert(offsetof(COREIF_SPI_XFER, Receive) == 12);
static_assert(offsetof(COREIF_SPI_XFER, Send) == 140);
static_assert(sizeof(COREIF_ROUTE) == 12);
static_assert(sizeof(COREIF_VOLUME) == 8);

// ---------------------------------------------------------------- change notifications
// {81FE6330-B902-4335-ABAF-D252CD754BCA}: the event of the card's custom
// target-device notifications.
inline constexpr GUID GUID_COREIF_NOTIFY = {0x81FE6330, 0xB902, 0x4335,
                                            {0xAB, 0xAF, 0xD2, 0x52, 0xCD, 0x75, 0x4B, 0xCA}};
constexpr uint32_t NTFY_CLOCK_MODE = 0x40003;     // TClockMode
constexpr uint32_t NTFY_SAMPLE_RATE = 0x40004;    // Hz
constexpr uint32_t NTFY_OUTPUT_VOLUME = 0x40007;  // (output channel << 16) | volume
constexpr uint32_t NTFY_FPGA_RESET = 0x40008;     // 0
constexpr uint32_t NTFY_FPGA_REINIT = 0x40009;    // 1

// The 20 data bytes of a notification record (after the 36-byte head of a
// target-device custom notification: version 1, size 56, the event, file
// object 0, name offset -1), natural alignment.
struct COREIF_NOTIFY_DATA {
    uint32_t Reserved0;
    uint32_t Code;
    uint32_t Value;
    uint32_t Reserved1[2];
};
struct COREIF_NOTIFY_RECORD {
    uint16_t Version;
    uint16_t Size;
    GUID Event;
    uint64_t FileObject;
    int32_t NameBufferOffset;
    COREIF_NOTIFY_DATA Data;
};
static_assert(sizeof(COREIF_NOTIFY_DATA) == 20);
static_assert(offsetof(COREIF_NOTIFY_DATA, Code) == 4);
static_assert(offsetof(COREIF_NOTIFY_DATA, Value) == 8);
static_assert(sizeof(COREIF_NOTIFY_RECORD) == 56);
static_assert(offsetof(COREIF_NOTIFY_RECORD, Event) == 4);
static_assert(offsetof(COREIF_NOTIFY_RECORD, FileObject) == 24);
static_assert(offsetof(COREIF_NOTIFY_RECORD, NameBufferOffset) == 32);
static_assert(offsetof(COREIF_NOTIFY_RECORD, Data) == 36);
