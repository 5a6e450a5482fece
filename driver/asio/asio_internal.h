// The ASIO layer's own records: the driver-wide device list, the clients of
// the ASIO device and their engines.
#pragma once

#include "config/card_settings.h"
#include "core/card_context.h"
#include <wdm.h>
#include "kservice/reflist.h"
#include "kservice/usermap.h"
#include "tavrinzx8/asio_device.h"

struct ASIO_CLIENT;
struct ASIO_DEVICE_SLOT;

// One per channel pair of every started card.
struct ASIO_DEVICE {
    CARD_CONTEXT* Card;
    ULONG DeviceId;
    CHANNEL_PAIR* Pair;
    ULONG IsInput;
    ULONG FirstChannel;  // even; the device's channels are this and the next
    LONG SampleType;
    ULONG ContainerBytes;
    ULONG Four;
    ASIO_CLIENT* Owner;  // null while free
    ASIO_DEVICE_SLOT* Slot;
};

struct ASIO_DEVICE_SLOT {
    ASIO_DEVICE* Device;
    ULONG Flags;
    // ---- streaming: the pair's buffer while open, the halves' kernel
    // addresses (left half 0, left half 1, right half 0, right half 1; with
    // the 32-bit emulation only).
    volatile ULONG* KernelBase;
    ULONG FrameSize;  // samples of both halves of one channel
    PULONG Halves[4];
};
constexpr ULONG SLOT_PAIR_OPEN = 1u << 28;
constexpr ULONG SLOT_EVEN_BUFFERS = 1u << 29;
constexpr ULONG SLOT_ODD_BUFFERS = 1u << 30;
constexpr ULONG SLOT_MIXER_RESET = 1u << 27;  // the open reset the pair's volumes (or route)
constexpr ULONG SLOT_MONITOR_ON = 1u << 26;   // an input monitor holds the even channel's saved volume
constexpr ULONG SLOT_MONITOR_ODD = 1u << 25;  // ... the odd channel's

constexpr ULONG kAsioMaxCards = 8;
constexpr ULONG kAsioMaxViews = 64;  // DMA blocks a card maps for one engine
constexpr ULONG kPresentClockSetup = 0;

struct ASIO_ENGINE {
    LIST_ENTRY Link;  // in the engine list the card DPCs walk
    ASIO_CLIENT* Client;
    KSPIN_LOCK Lock;
    LONG Busy;
    ULONG NumCards;
    CARD_CONTEXT* Cards[kAsioMaxCards];
    ULONG Rate;
    ULONG RateChanged;
    ULONG NewRate;
    ULONG NumClockSetups;
    ULONG CurrentSetup;
    PMDL StatusMdl;
    ASIO_CHANNEL_STATES* Status;

    // ---- streaming side (selection, buffers, start, stop, rendezvous)
    KMUTEX Mutex;  // the engine mutex: channel set, rate, clock setups
    ULONG BuffersCreated;
    ULONG NumPairs;
    CHANNEL_PAIR** Pairs;  // the selected pairs (pool), NumPairs of them
    ULONG Half[kAsioMaxCards];       // by card number: the buffer the card reported
    ULONG Signalled[kAsioMaxCards];  // by card number
    ULONG SignalCount;
    ULONG Paused;  // 1 while a start aligns the cards
    MAPPING_RECORD* Views[kAsioMaxCards][kAsioMaxViews];  // by card number, by DMA block
    ULONG DmaHalf[kAsioMaxCards];    // by card number: the ring half the card's DMA was last seen in
    ULONG BufferUse[kAsioMaxCards];  // by card number: this engine counts among the card's buffer users
    USHORT MonitorSaved[kAsioMaxChannels];  // by output channel: the volume an input monitor replaced

    // ---- clock side (asio_clocks.cpp)
    TCardConfig* Copies[kAsioMaxCards];  // by card number, from the live blocks at make
    struct ASIO_CLOCK_SETUP* Setups;     // NumClockSetups of them; Setups[CurrentSetup] is Current
    ULONG HasVariant0Setup;
    ULONG HasSyncBusSetup;
    ULONG SyncClaim;
    ULONG SetupClaim;
    ULONG Configured;
    KMUTEX StatusMutex;
    LIST_ENTRY ClockLink;               // in the clock side's engine list
    CLOCK_SOURCE* Master;               // the master clock (rate events compare it)
    CLOCK_SOURCE* AppliedSource;        // the source of the setup applied last (none: entry 0)
    ULONG ClaimedCards;                 // card-number bits whose setup claim this engine raised
};

struct ASIO_OPEN_CONTEXT {
    PFILE_OBJECT FileObject;
    LIST_ENTRY Reads;
    KSPIN_LOCK ReadsLock;
    IO_CSQ Queue;
    ULONG64 NextReadId;
    KMUTEX SizeListMutex;          // the view below, and CleanedUp
    MAPPING_RECORD* SizeListView;  // the last view made by the size-list function
    ULONG CleanedUp;               // the last handle closed: no view is made any more
};

enum : ULONG {
    CLIENT_OPENED = 1,
    CLIENT_ENGINE_MADE = 2,
    CLIENT_INITIALISED = 3,
    CLIENT_EXITED = 4,
};

enum : ULONG {
    SELECT_DYNAMIC = 1,
    SELECT_FIXED = 2,
};

constexpr ULONG kClockNameBytes = 32;
constexpr ULONG kMaxClockSetups = 257;

struct ASIO_CLIENT {
    ULONG State;
    PEPROCESS Process;
    PFILE_OBJECT FileObject;
    ASIO_OPEN_CONTEXT* OpenContext;
    PETHREAD OpenThread;
    ULONG64 Handle;  // the opaque client handle
    PKMUTEX Mutex;   // one function of the client at a time
    ULONG Running;
    ULONG Started;
    ASIO_DEVICE_TABLE* Table;  // kernel copy, whole pages
    SIZE_T TableSize;
    MAPPING_RECORD* TableView;
    ASIO_ENGINE* Engine;
    ULONG NumClocks;
    ULONG ClockIndexes[kMaxClockSetups];
    char ClockNames[kMaxClockSetups][kClockNameBytes];
    PETHREAD InitThread;
    ULONG64 Cookie;
    ULONG Priority;
    ULONG BufferSizeRequest;
    ULONG ClockSource;
    ULONG SampleRate;
    ULONG RateState;
    ULONG SelectionMode;
    ULONG EmulateInt32;
    ULONG NumInputDevices;
    ULONG NumOutputDevices;
    ULONG BufferCount;
    ASIO_DEVICE_SLOT* Slots;  // inputs, then outputs
    ULONG BufferSize;
    ULONG CurrentIndex;
    ULONG64 SamplePosition;
    ULONG64 SwitchTime;
    ULONG64 MessageTime;

    // ---- streaming: the slots that have buffers and their pairs (room for
    // every slot), the rendezvous and start times.
    ULONG NumStartPairs;
    ASIO_DEVICE_SLOT** StartSlots;
    CHANNEL_PAIR** StartPairs;
    ULONG64 RendezvousTime;
    ULONG64 StartTime;
    // Switches of the running client that found no read pending.
    volatile LONG64 MissedSwitches;
};

// ---------------------------------------------------------------- device list
NTSTATUS CreateAsioDeviceList();
void DeleteAsioDeviceList();
// A reference on each device found (release with AsioReleaseDevice).
ASIO_DEVICE* AsioFindDevice(ULONG deviceId);
ASIO_DEVICE* AsioFindDeviceByChannel(ULONG isInput, ULONG firstChannel);
ASIO_DEVICE* AsioFirstDevice();
ASIO_DEVICE* AsioNextDevice(ASIO_DEVICE* device, bool release = true);
void AsioReleaseDevice(ASIO_DEVICE* device);
// The device list exists (some card registered).
bool AsioHaveDevices();
// Pairs of all started cards per direction.
void AsioCountPairs(ULONG* inputs, ULONG* outputs);
// The sample type of a pair's block layout (-1 none).
LONG AsioSampleType(BOOLEAN isFloat, ULONG containerBytes, ULONG validBits, BOOLEAN rightJustified);

// ---------------------------------------------------------------- engine
ASIO_ENGINE* AsioMakeEngine(ASIO_CLIENT* client);
void AsioDestroyEngine(ASIO_ENGINE* engine);
void AsioBufferLimits(ASIO_ENGINE* engine, ULONG* minSize, ULONG* maxSize, ULONG* preferred, ULONG* granularity);
ULONG AsioLiveEngines();
// The switches a live client missed since its init (0: no such client).
ULONG64 AsioMissedSwitches(ULONG64 clientHandle);
// The same summed over every live client.
ULONG64 AsioMissedSwitchesOfAll();
// One card's block signal to the engines that hold it (its DPC, DISPATCH_LEVEL).
void AsioRendezvous(CARD_CONTEXT* card);

// ---------------------------------------------------------------- streaming (asio_stream.cpp)
// Opens a selected pair for ASIO at the rate (owned by the engine, the
// mixer resets of the engine's settings copy): 1, or the pair's result.
LONG AsioOpenSelectedPair(ASIO_ENGINE* engine, ASIO_DEVICE_SLOT* slot, ULONG rate);
// Closes it again, restoring what the open reset (a slot not open: nothing).
void AsioCloseSelectedPair(ASIO_ENGINE* engine, ASIO_DEVICE_SLOT* slot);
// The size on every card of the engine and the cards' DMA blocks mapped
// into the calling process: 1 or 0.
ULONG AsioSetBufferSize(ASIO_ENGINE* engine, ULONG size);
// The views unmapped (in their process) and the cards' buffer use lowered.
void AsioReleaseBuffers(ASIO_ENGINE* engine);
// The same for one card of the engine.
void AsioReleaseCardBuffers(ASIO_ENGINE* engine, CARD_CONTEXT* card);
// The user address of a channel's half (0 when its block is not mapped);
// *kernel its driver address.
ULONG64 AsioBufferAddress(ASIO_ENGINE* engine, const ASIO_DEVICE_SLOT* slot, ULONG parity, ULONG half, PULONG* kernel);
// Start (0, or 258 when the cards did not align) and stop of the client's
// start pairs.
ULONG AsioStart(ASIO_ENGINE* engine);
void AsioStop(ASIO_ENGINE* engine);
// The input monitor on an output slot's channel.
void AsioInputMonitor(ASIO_ENGINE* engine, const ASIO_DEVICE_SLOT* input, ULONG inputParity,
                      const ASIO_DEVICE_SLOT* output, ULONG outputParity, ULONG gain, bool on);
// The card out of the engine's rendezvous (its cards, signals and count).
void AsioEngineDropCard(ASIO_ENGINE* engine, CARD_CONTEXT* card);

// ---------------------------------------------------------------- protocol
NTSTATUS CreateAsioClients();
void DeleteAsioClients();
// The NTSTATUS of a function's Win32-style result.
NTSTATUS AsioStatusOf(ULONG code);
// One buffer-switch message to the client's oldest queued read (DPC level).
void AsioSendBufferSwitch(ASIO_CLIENT* client, ULONG index);
// The live client of a file object (whatever process asks), with a
// reference; AsioReleaseClient drops it.
ASIO_CLIENT* AsioClientOfFile(PFILE_OBJECT file);
void AsioReleaseClient(ASIO_CLIENT* client);
