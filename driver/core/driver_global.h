// The driver's spine: the driver-wide record, one card instance per
// started card, the private header of the driver's devices and each card's
// recorded start-up outcome.
//
//   g_DriverGlobal                 made at entry, freed at unload
//   CARD_INSTANCE                  made by StartDevice, freed at removal (or stop)
//   FDO_DEVICE_EXTENSION           the card FDO's extension: the port class's
//                                  512 bytes, then DEVICE_PRIVATE_HEADER
//   CARD_INIT_STATE                mirrored into the interface key's volatile "State"
//
// Layouts that are fixed on the target (x64) are asserted there.
#pragma once

#include <cstddef>

#include <portcls.h>
#include "kservice/reflist.h"
#include "tavrinzx8/asio_device.h"
#include "tavrinzx8/coreif.h"
#include "tavrinzx8/product_info.h"

struct CARD_CONTEXT;
struct CLOCK_SOURCE;
struct IResourceList;
struct DEVICE_PRIVATE_HEADER;
struct CARD_IDENTIFICATION;

// Start-up result codes (InitMinor, and the internal result of a card's start).
constexpr LONG START_OK = 1;
constexpr LONG START_NO_CARD_CONTEXT = -8;
constexpr LONG START_FPGA_RESET_FAILED = -11;
constexpr LONG START_NO_INTERRUPT_CONNECT = -25;
constexpr LONG START_NO_INTERRUPT = -26;
constexpr LONG START_NO_ASIO = -32;
constexpr LONG START_DMA_SETUP_FAILED = -35;
constexpr LONG START_DMA_NOT_STARTED = -37;
constexpr LONG START_INVALID_FPGA = -38;  // firmware-update-only mode
constexpr LONG START_NO_SUBDEVICES = -39;

constexpr ULONG kMaxCardInstances = 8;
constexpr ULONG kCoreIfDeviceType = FILE_DEVICE_COREIF;
constexpr ULONG kAsioDeviceType = FILE_DEVICE_TAVRIN_ASIO;
constexpr ULONG kFdoExtensionSize = 920;
constexpr ULONG kMaxSubdevices = 19;

// PnP flags of a card instance.
constexpr ULONG PNP_STARTED = 0x1;
constexpr ULONG PNP_STOP_PENDING = 0x2;
constexpr ULONG PNP_REMOVE_PENDING = 0x8;

// ---------------------------------------------------------------- DRIVER_GLOBAL
constexpr ULONG kParametersChars = 255;

struct DRIVER_GLOBAL {
    ULONG OsMajor;
    ULONG OsMinor;
    ULONG OsBuild;
    PDRIVER_OBJECT DriverObject;
    UNICODE_STRING ParametersPath;  // the service key + "\parameters"
    WCHAR ParametersBuffer[kParametersChars + 1];
    ULONG WdmaMinMappingSize;  // "WDMA_MINMAPPINGSIZE"
    ULONG IrqTimerInterval;    // "IRQ_TIMERINTERVAL", microseconds
    KMUTEX DeviceMutex;
    KMUTEX MidiMutex;
    KMUTEX StartDeviceMutex;
    // Periodic timer.
    KMUTEX TimerMutex;
    KEVENT TimerEvent;
    KDPC TimerDpc;
    KTIMER Timer;
    struct CARD_INSTANCE* FirstInstance;  // sorted by card number
    PDEVICE_OBJECT AsioDevice;
    REFLIST* TimerList;  // card contexts served by the periodic timer
    volatile LONG TimerRunning;
    volatile LONG TimerOverlap;
    volatile LONG TimerListBusy;
    volatile LONG TimerActiveCards;
    ULONG64 ContextReserved[2];  // handed to every card context
    PDRIVER_UNLOAD PortClassUnload;
    // The kernel ASIO engine's entries for the layers below it, set while
    // its engine list exists: AsioRendezvous(CARD_CONTEXT*) from the card's
    // DPC body; AsioClockEvent(CLOCK_SOURCE*, kind, value) from the clocks
    // (kind 0: the clock's rate changed to value; 1: its lock state changed).
    PVOID volatile AsioRendezvous;
    PVOID volatile AsioClockEvent;
};

extern DRIVER_GLOBAL* g_DriverGlobal;

inline void CallAsioRendezvous(CARD_CONTEXT* card) {
    PVOID f = g_DriverGlobal ? InterlockedCompareExchangePointer(&g_DriverGlobal->AsioRendezvous, nullptr, nullptr) : nullptr;
    if (f) reinterpret_cast<void (*)(CARD_CONTEXT*)>(f)(card);
}
inline void CallAsioClockEvent(CLOCK_SOURCE* clock, ULONG kind, ULONG value) {
    PVOID f = g_DriverGlobal ? InterlockedCompareExchangePointer(&g_DriverGlobal->AsioClockEvent, nullptr, nullptr) : nullptr;
    if (f) reinterpret_cast<void (*)(CLOCK_SOURCE*, ULONG, ULONG)>(f)(clock, kind, value);
}

// ---------------------------------------------------------------- CARD_INSTANCE
struct CARD_INSTANCE {
    LONG CardNumber;
    CARD_INSTANCE* Prev;
    CARD_INSTANCE* Next;
    UNICODE_STRING KeyPath;  // parameters key + "\card" + number
    IResourceList* ResourceList;
    // Memory ranges (translated, mapped non-cached) and the interrupt.
    ULONG MemoryCount;
    volatile ULONG* Memory[2];
    ULONG MemoryLength[2];
    ULONG MemoryFlags[2];
    ULONG InterruptVector;
    ULONG InterruptLevel;
    KAFFINITY InterruptAffinity;
    ULONG InterruptFlags;
    PDEVICE_OBJECT Fdo;
    CARD_CONTEXT* Context;
    IUnknown* Adapter;
    PVOID DmaAdapter;
    PKINTERRUPT Interrupt;
    KSPIN_LOCK InterruptSpinLock;
    ULONG PnpFlags;
    BOOLEAN OnTimerList;
    BOOLEAN FpgaInReset;
    // The FPGA reset's saved PCI configuration and the earliest system
    // time of the re-initialisation.
    struct FPGA_SAVE_AREA* FpgaSave;
    LONGLONG FpgaReInitTime;
    UCHAR Reserved[744];
};
static_assert(sizeof(void*) != 8 || sizeof(CARD_INSTANCE) == 928);

// ---------------------------------------------------------------- the FDO extension
struct CARD_INIT_STATE {
    LONG CardId;
    LONG IdentResult;  // of pcipnp_GetDeviceType (not published)
    PRODUCT_INFO_BASE ProductInfo;
    const WCHAR* ProductName;
    LONG InitStage;
    NTSTATUS InitMajor;
    LONG InitMinor;
    const WCHAR* InitMsg;
};

using DEVICE_LOCK_ROUTINE = void (*)(BOOLEAN Acquire);
using DEVICE_HANDLER_ROUTINE = NTSTATUS (*)(DEVICE_PRIVATE_HEADER* Header, PIRP Irp, PIO_STACK_LOCATION Stack);

// The driver's part of the extension of its devices (the card FDO and the
// ASIO device).
struct DEVICE_PRIVATE_HEADER {
    ULONG PrivateFlag;  // 1 on the ASIO device, 0 on a card FDO
    ULONG DeviceType;   // 0xC211 card FDO, 0xC216 ASIO device
    ULONG Index;        // ASIO device index
    DEVICE_LOCK_ROUTINE Lock;
    DEVICE_HANDLER_ROUTINE Handler;
    CARD_INSTANCE* Instance;  // null before the start and once the card went
    // Card FDO only.
    PDEVICE_OBJECT Pdo;
    UNICODE_STRING InterfaceName;  // empty once the interface went
    CARD_INIT_STATE InitState;
    CARD_IDENTIFICATION* Identification;  // pool, lives with the FDO
    // Core-interface requests running without the device mutex: each counts
    // itself here before it reads Instance, and a removal that took Instance
    // away waits until none is left.
    volatile LONG CoreIfUsers;
    UCHAR Reserved[268];
};

struct FDO_DEVICE_EXTENSION {
    UCHAR PortClass[512];
    DEVICE_PRIVATE_HEADER Header;
};
static_assert(sizeof(void*) != 8 || sizeof(FDO_DEVICE_EXTENSION) == kFdoExtensionSize);
static_assert(offsetof(FDO_DEVICE_EXTENSION, Header) == 512);

inline DEVICE_PRIVATE_HEADER* PrivateHeader(PDEVICE_OBJECT device) {
    return &static_cast<FDO_DEVICE_EXTENSION*>(device->DeviceExtension)->Header;
}

// ---------------------------------------------------------------- the device mutex
// The device mutex (recursive): TRUE takes it, FALSE releases it.
void DeviceMutexLock(BOOLEAN Acquire);
