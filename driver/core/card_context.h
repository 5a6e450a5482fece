// The card context: one per started card, the tree of objects every other
// part of the driver works on (built and destroyed by context/context_build.h),
// and the list of built contexts in card order.
//
//   CHANNEL_PAIR* out0 = FindOutputPair(ctx, 0);
//   CARD_CONTEXT* second = CardContextByNumber(1);
//
// The object tree (blocks, pairs, clock objects) is allocated zeroed with
// tag "UNI1".
#pragma once

#include <cstddef>

#include <wdm.h>
#include "core/registers.h"
#include "kservice/reflist.h"
#include "tavrinzx8/card_config.h"

struct CARD_INSTANCE;
struct CARD_CONTEXT;
struct FUNCTION_BLOCK;
struct CHANNEL_PAIR;
struct CLOCK_NODE;
struct PAIR_COUNTER;
struct COREIF_HANDLER_NODE;
struct WORKER_THREAD;
struct SAMPLE_CONVERTER;

// ---------------------------------------------------------------- resources
// The card's hardware as the start hands it over: its memory ranges,
// mapped, and its interrupt.
struct CARD_RESOURCES {
    ULONG MemoryCount;  // 1 or 2
    volatile ULONG* Memory[2];
    ULONG MemoryLength[2];
    ULONG InterruptVector;
    KIRQL InterruptLevel;
    ULONG_PTR InterruptAffinity;
    ULONG InterruptFlags;
};

// ---------------------------------------------------------------- DSP table
// Per-channel words of the card's pre-DSP mixer: entries 0 .. Half-1 are the
// output channels (bits 0-15 volume, 16-22 routed input, 31 route active),
// Half .. Count-1 the input channels' gains (bits 0-15).
constexpr ULONG kDspTableEntries = 64;

struct DSP_TABLE {
    volatile ULONG* Base;  // window 0 + 0x5400, one word per entry
    ULONG Count;
    ULONG Half;
    ULONG Shadow[kDspTableEntries];
};

// Entry = (shadow & ~mask) | (value & mask), then one write; FALSE for an
// entry beyond the table.
BOOLEAN WriteDspTableBits(CARD_CONTEXT* context, ULONG entry, ULONG mask, ULONG value);

// ---------------------------------------------------------------- block kinds
enum : ULONG {
    BLOCK_ANALOGUE = 0,
    BLOCK_AES = 1,
    BLOCK_TDM = 2,
    BLOCK_DMA = 3,  // the remaining DMA channels
    BLOCK_MULTICHANNEL = 4,
    kNumIoBlocks = 4,
};

enum : ULONG {
    BLOCK_TYPE_IO = 1,
    BLOCK_TYPE_MULTICHANNEL = 2,
};

using SILENCE_FILL_ROUTINE = void (*)(CHANNEL_PAIR* pair, ULONG frames);
using BLOCK_START_ROUTINE = LONG (*)(FUNCTION_BLOCK* block);

// What every channel pair of a block kind can do. Pairs of a multichannel
// group must all be of alike kinds.
struct BLOCK_KIND {
    ULONG MinRate;
    ULONG MaxRate;
    ULONG NominalMaxRate;  // 192000 for the analogue and AES kinds, else MaxRate
    ULONG MinBits;         // host sample widths
    ULONG MaxBits;
    // Gain ranges of the volume nodes, outputs and inputs, in dB: the
    // largest value, the span, the smallest value and unity.
    LONG GainRange[2][4];
    ULONG BytesPerSample;  // card sample: 4 bytes,
    ULONG ValidBits;       //  24 valid bits, right-justified
    ULONG RoutingMarks;    // ROUTE_MARK_*
    SILENCE_FILL_ROUTINE SilenceFill;
};

constexpr ULONG ROUTE_MARK_OUTPUT_ROUTABLE = 0x1;  // outputs may play an input channel
constexpr ULONG ROUTE_MARK_INPUT_SOURCE = 0x2;     // inputs may feed an output channel

// ---------------------------------------------------------------- channel pairs
constexpr ULONG kPairNameChars = 64;
constexpr UCHAR kNoClockSource = 255;

enum : ULONG {
    PAIR_INPUT = 0,
    PAIR_OUTPUT = 1,
};

// Output channels of a card an input pair can route to while it records.
constexpr ULONG kRouteSlots = 512;

// Route half of an output channel.
struct PAIR_ROUTE {
    LONG Mode;  // TRouteMode: 1 plays its own DMA data
    LONG Input;
};

struct CHANNEL_PAIR {
    ULONG Direction;
    ULONG Index;         // within its block
    ULONG FirstChannel;  // within the card
    char Name[kPairNameChars];
    FUNCTION_BLOCK* Block;
    PAIR_COUNTER* Counter;
    UCHAR WishedClockSource;  // index, or kNoClockSource
    UCHAR RefClockSource;     // AES inputs: the AES clock source they refer to
    // State (channel-pair state machine).
    BOOLEAN Open, Armed, Running, Paused, Refill;
    BOOLEAN AsioOwned, AsioOwnedMonitor, WaveOwned, MultichannelMember;
    PVOID Stream;
    PVOID Miniport;
    // Card buffer.
    ULONG DmaSlot;
    ULONG EnableWord;  // register index of the slots' enable word
    ULONG SlotMask;    // 3 << (slot mod 32)
    volatile ULONG* BufferStart;
    volatile ULONG* BufferCurrent;
    LONG FramesPending;
    ULONG FramesToWrap;
    volatile ULONG* FillPointer;
    ULONG FramesToFill;
    ULONGLONG FrameCount;
    // Host ring.
    PUCHAR HostStart;
    PUCHAR HostCurrent;
    ULONG HostSize;
    ULONG HostBytesPerFrame;
    ULONG Channels;
    // Mixer values: outputs route, volumes and mutes; inputs gains.
    PAIR_ROUTE Route[2];
    USHORT Volume[2];
    USHORT Mute[2];
    USHORT Gain[2];
    // Hardware option of AES input pairs.
    TLongBool AllowSrcUse;
    // Windows device assignment.
    BOOLEAN HasWaveDevice;
    BOOLEAN InMultichannelGroup;

    // Block transfer and owner: the converter chosen at the format set-up,
    // and the owner's calls (either may be unset) when the block count gave
    // the pair a new buffer and when the block transfer moved its position.
    const SAMPLE_CONVERTER* Converter;
    void (*OwnerBufferChanged)(CHANNEL_PAIR* pair);
    void (*OwnerPositionMoved)(CHANNEL_PAIR* pair);

    // Channel-pair machine (pair/) and mixer (mixer/).
    ULONG Rate;                  // the format's rate while open
    ULONG BytesPerSample;        // host container bytes
    SILENCE_FILL_ROUTINE Fill;   // the block's fill routine, taken at open
    BOOLEAN CounterHeld;         // joined the counter (AcquireCounter)
    BOOLEAN Started;             // counted among the counter's running pairs
    BOOLEAN RouteClaimed[2];     // outputs: each half holds its source's route-clock claim
    PAIR_ROUTE SavedRoute[2];    // outputs: before the first ASIO reset
    USHORT SavedVolume[2];
    USHORT SavedMute[2];
    ULONG ResetCount;
    SHORT RouteSlot[kRouteSlots];  // inputs: per output channel, the input routed there while recording, -1 none

    // Windows-audio output queue (dma/), as of the last transfer at the
    // counter position QueuedAt: QueueLead frames of silence, then
    // QueuedFrames host frames the card has not played yet. A stop of the
    // DMA keeps the unplayed frames (QueueKept) for the next start.
    ULONG QueuedAt;
    ULONG QueueLead;
    ULONG QueuedFrames;
    BOOLEAN QueueKept;
    ULONGLONG QueuedAtNs;  // when; 0 after a restart of the DMA (unknown)
    ULONG Underruns;       // transfers that came after the queue had run dry

    // Windows audio (ports/): the rate-range queries of the pair's
    // subdevices running now; the pair is being queried while above 0.
    volatile LONG RateQueries;
};

// ---------------------------------------------------------------- AES ports
constexpr ULONG kMaxAesPorts = 4;

struct AES_PORT {
    ULONG PortNumber;
    ULONG ClockSource;  // index of its clock source
    ULONG Masks[5];     // the model's port masks
    TLongBool Const4xkHz;
    UCHAR ChannelStatus[2][48];  // transmitted channel-status register pairs, left and right
    ULONG ReceiverState;  // the receiver status last seen (1..3), 0 none
    ULONG SrcPage;        // the page its SRC4392 is on, ~0 unknown
};

// ---------------------------------------------------------------- function blocks
struct FUNCTION_BLOCK {
    ULONG Index;  // kind for I/O blocks, 4 for the multichannel block
    ULONG Type;   // BLOCK_TYPE_*
    CARD_CONTEXT* Card;
    BOOLEAN Active;
    BOOLEAN Disabled;
    BOOLEAN Enabled;  // the multichannel block: it has a Windows device
    BOOLEAN MixerLoaded;
    ULONG FirstChannel;
    ULONG NumInputPairs;
    CHANNEL_PAIR** InputPairs;
    ULONG NumOutputPairs;
    CHANNEL_PAIR** OutputPairs;
    BLOCK_KIND Caps;  // copied from the block-kind table; the multichannel block: the group's intersection
    ULONG SampleBytes;
    ULONG SampleValidBits;
    ULONG NumAesPorts;
    AES_PORT AesPorts[kMaxAesPorts];
    ULONG Es9026R07;  // analogue block: the converter register in force
    BLOCK_START_ROUTINE Start;
    // Multichannel block: its output pair range and its miniport.
    ULONG FirstPair;
    PVOID Miniport;
};

// ---------------------------------------------------------------- clocks
constexpr ULONG kMaxClockSources = 8;
constexpr ULONG kClockNameChars = 32;

enum : ULONG {
    CLOCK_INTERNAL = 0,
    CLOCK_SYNC_BUS = 1,
    CLOCK_TDM_BUS = 2,
    CLOCK_WORD = 3,
    CLOCK_AES_FIRST = 4,
};

enum : ULONG {
    MEASURE_STYLE_A = 0,
    MEASURE_STYLE_B = 1,
};

struct CLOCK_SOURCE;
using CLOCK_SET_RATE_ROUTINE = LONG (*)(CLOCK_SOURCE* source, ULONG rate);
using CLOCK_MEASURE_START_ROUTINE = void (*)(CLOCK_SOURCE* source);
using CLOCK_MEASURE_READ_ROUTINE = LONG (*)(CLOCK_SOURCE* source, PULONG rate);

// The driver-wide description of a clock source.
struct CLOCK_SOURCE_TEMPLATE {
    const WCHAR* Name[2];  // setup names of variant 0 and 1 (one of them empty)
    UCHAR Restriction[2];  // 254 with any pairs, 255 never, n not with a pair of block n
    ULONG DefaultVariant;
    ULONG SelectCode;   // AES inputs: + input number (16 + j on ZX8 cards)
    ULONG MeasureCode;  // AES inputs: + input number (8 + j on ZX8 cards)
    ULONG LockMask;     // AES inputs: shifted by 2 x input number
    ULONG MeasureStyle;
    BOOLEAN External;
};

struct CLOCK_SOURCE {
    ULONG Index;
    CARD_CONTEXT* Card;
    WCHAR Name[2][kClockNameChars];
    UCHAR Restriction[2];
    BOOLEAN Excluded;
    BOOLEAN External;
    ULONG SelectBits;
    ULONG MeasureCode;
    ULONG LockMask;
    ULONG MeasureStyle;
    ULONG RateMin, RateMax, RateDefault;
    CLOCK_SET_RATE_ROUTINE SetRate;  // internal source only
    CLOCK_MEASURE_START_ROUTINE MeasureStart;
    CLOCK_MEASURE_READ_ROUTINE MeasureRead;
    ULONG RequestedRate;
    ULONG SetRateValue;
    ULONG MeasuredRate;
    ULONG LockState;  // 1 unlocked, 2 locked
    ULONG LockDebounce;
    ULONG PrevRawLock;
    ULONG LastRounded;
    ULONG Countdown;
    ULONG Users;
    CLOCK_NODE* AttachedNode;  // the card's node while it uses this source
    ULONG Status[11];   // the 44-byte status block of the clock-state reply
    ULONG Variant;      // the Synced flag of the settings
    BOOLEAN VariantChanged;
    BOOLEAN TwoVariants;
    // Word-clock input.
    TLongBool WcTerm;
    TWcMode WcMode;
};

struct CLOCK_NODE {
    CARD_CONTEXT* Card;
    CLOCK_SOURCE* Current;
    LONG idPrefCsrc;
    TClockSwitchMode SwitchMode;
    ULONG SelectorRegister;
    ULONG SelectorMask;
    ULONG Users;
    ULONG NamingUsers;
    ULONG RouteClaims;
    ULONG NamingRouteClaims;
    BOOLEAN Free;
    BOOLEAN Fixed;
    PAIR_COUNTER* Counter;  // the pair counter it feeds (one per card)
};

struct PAIR_COUNTER {
    CARD_CONTEXT* Card;
    ULONG BufferLength;  // frames: 16 x the DMA block count
    TStartStopMode StartStopMode;
    BOOLEAN SyncStart;
    CLOCK_NODE* Node;
    ULONG NumPairs;
    CHANNEL_PAIR** Pairs;
    ULONG Users;
    BOOLEAN Running;
    ULONG RunningCount;
    ULONG CachedPosition;
    ULONG CachedFrames;
    BOOLEAN CacheValid;
};

// ---------------------------------------------------------------- MIDI
constexpr ULONG kMidiPorts = 2;

struct MIDI_PORT {
    char Name[64];
    ULONG StatusRegister;
    ULONG DataRegister;
    ULONG ReadRequestRegister;  // inputs
    ULONG Masks[3];             // inputs: three status bits; outputs: Masks[0]
    LONG Setting;               // outputs: starts at -1
    // MIDI streams: 0 closed, 1 open, 2 stopped, 3 paused, 4 running;
    // changed with interlocked operations (the periodic timer reads it).
    volatile LONG State;
};

// ---------------------------------------------------------------- the context
constexpr ULONG kMaxDmaSlices = 64;

// What the ISR saw of a block interrupt.
struct ISR_SNAPSHOT {
    ULONG64 Block;  // interrupts taken - 2
    ULONG Half;     // the status word's half bit
    ULONG HwPosition;
    ULONG64 TimeNs;
};
struct CARD_CONTEXT {
    // Identity.
    LONG CardNumber;
    PRODUCT_INFO_BASE ProductInfo;  // the card's identification
    const WCHAR* ProductName;
    TCardConfig* Settings;  // the card's entry of CARD_SETTINGS_TABLE
    CARD_INSTANCE* Instance;
    PCWSTR KeyPath;  // the card key (held by the card instance)
    CARD_CONTEXT* Prev;
    CARD_CONTEXT* Next;
    BOOLEAN Linked;  // in the context list
    BOOLEAN Counted;  // counted against the card limit
    BOOLEAN Complete;
    LONG StartResult;
    BOOLEAN HwStarted;
    // Power transitions of the adapter.
    BOOLEAN Resuming;
    BOOLEAN Suspending;

    // Settings in force (copied from the block when applied).
    BOOLEAN IgnoreHwErrors;
    BOOLEAN AcceptAnyRevId;
    BOOLEAN ForceFwUpload;
    BOOLEAN DmaLoopback;
    ULONG DmaMaxChannels;
    ULONG SpiClkDiv;
    TWcOutMode WcOutMode;
    ULONG PCIeBufSize;
    // Start-up values read once from the card key.
    ULONG NoTdm;
    ULONG DmaNoPreload;
    ULONG IntSource;
    ULONG DmaWaitMcs;

    // Registers.
    ULONG NumWindows;
    volatile ULONG* Window[2];
    ULONG WindowLength[2];
    REGISTER_DESC Regs[kNumRegisters];

    // DSP memory, the register image and the pre-DSP table.
    volatile ULONG* DspMemory;
    ULONG* DspImage;  // kDspMemoryBytes, pool
    BOOLEAN DspImageValid;
    DSP_TABLE* DspTable;

    // Interrupt masks chosen by "IntSource".
    ULONG IntBlockMask;
    ULONG IntHalfMask;
    ULONG IntStartMask;
    ULONG IntEnableMask;

    // DMA and channel counts.
    ULONG DmaChannels;  // both directions; a power of two
    BOOLEAN MultiSlice;
    BOOLEAN DmaAdapterHeld;
    struct DEVICE_OBJECT* PhysicalDevice;  // the card's device on the bus
    struct DMA_ADAPTER* DmaAdapter;
    // DMA buffers: one common buffer per slice, laid out by the set-up.
    ULONG DmaChnPerSlice;
    ULONG DmaSlices;
    ULONG DmaBlocks;           // in use
    ULONG DmaBlocksAllocated;  // the buffers' room
    PVOID DmaSliceBuffer[kMaxDmaSlices];
    LARGE_INTEGER DmaSliceAddress[kMaxDmaSlices];  // bus (logical) addresses
    ULONG DmaSliceBytes;                           // bytes of each slice buffer
    ULONG EnableWordInBase;
    ULONG EnableWordOutBase;
    ULONG FirstChannel;     // multi-card numbering: previous first channel + previous DMA channels
    ULONG FirstPairNumber;  // FirstChannel / 2
    LONG InUseCount;        // open channel pairs and MIDI streams
    ULONG NumInputPairs;
    ULONG NumOutputPairs;
    ULONG WaveDeviceCount;  // effective
    TSampleFormat CurrentFormat;

    // Objects.
    ULONG NumClockSources;
    CLOCK_SOURCE* ClockSources[kMaxClockSources];
    CLOCK_NODE* ClockNode;
    PAIR_COUNTER* PairCounter;
    FUNCTION_BLOCK* Blocks[kNumIoBlocks + 1];  // 0..3 I/O, 4 multichannel
    MIDI_PORT MidiIn[kMidiPorts];
    MIDI_PORT MidiOut[kMidiPorts];
    ULONG NumMidiIn;
    ULONG NumMidiOut;
    WORKER_THREAD* Worker;
    COREIF_HANDLER_NODE* Handlers[4];
    PKMUTEX ClockMutex;
    PKMUTEX HwMutex;
    volatile LONG64* Interlock;  // tag "ILCX"

    // Converters and serial chips (under the hardware mutex).
    BOOLEAN ConvertersReady;
    BOOLEAN MidiPresent;  // the MIDI hardware-present bit of the hardware start
    ULONG ConverterSpeed;
    ULONG AesAdjustedRate;  // the rate the Const4xkHz outputs announce
    ULONG PeriodicRuns;
    ULONG SyncRaw;
    ULONG SyncCountdown;
    ULONG SyncStable;

    // Interrupt bookkeeping: plain counters written by the ISR or the DPC.
    volatile LONG IntStarted;
    volatile LONG IntEnabled;  // the DMA engine runs
    ULONG IntCount;
    ULONG IntForeign;
    ULONG IntSpurious;
    ULONG IntLostBlocks;
    ULONG IntBlocks;
    ULONG IntPrevHalf;
    ISR_SNAPSHOT IsrSnapshot;  // written by the ISR
    ISR_SNAPSHOT DpcSnapshot;  // the DPC's copy
    volatile LONG DpcNesting;
    volatile LONG DpcCount;
    volatile LONG DpcOverlaps;
    // The periodic timer.
    volatile LONG TimerHold;
    ULONG TimerTicks;

    // Firmware upload: made at the card's first header, freed with the
    // context (after its flash job).
    struct FW_UPLOAD* FwUpload;
    // DMA engine: the reference count of its starts (the in-use and running
    // bits are the run register's shadow), and the clients that have the
    // DMA blocks mapped (a block-count change is refused while any has).
    volatile LONG DmaStartCount;
    volatile LONG DmaBlocksMapped;

    // Clocks (driver/clock): the clock settings in force, the rate the card
    // last took on, the measurement's round robin (under the hardware
    // mutex) and the TDM outputs' clock claim.
    TClockMode ClockMode;
    ULONG RestrictedRateMin;
    ULONG RestrictedRateMax;
    ULONG DefaultRate;
    BOOLEAN KeepLastRate;
    BOOLEAN AllowRateConflict;
    BOOLEAN SyncBusMaster;
    BOOLEAN ClockStarted;   // the start's clock step ran
    BOOLEAN RateSetUp;      // the first rate set-up ran (the DSP image load)
    ULONG RateInForce;      // the rate last propagated, 0 none
    ULONG MeasureSource;    // the source the round robin is at
    BOOLEAN MeasureRunning;
    ULONGLONG MeasureDeadlineNs;
    ULONG MeasureJobs;
    BOOLEAN TdmClockClaim;  // the TDM block's first pair holds a route claim
};

// ---------------------------------------------------------------- the list of contexts
// The index-th pair of a direction over the I/O blocks in order, or nullptr.
CHANNEL_PAIR* FindPair(CARD_CONTEXT* context, ULONG direction, ULONG index);
CHANNEL_PAIR* FindOutputPair(CARD_CONTEXT* context, ULONG outputPair);
// The built context of a card number, or nullptr.
CARD_CONTEXT* CardContextByNumber(LONG cardNumber);
// The number of built contexts (the card limit counts them).
ULONG CardContextCount();
// The first context of the list (card order).
CARD_CONTEXT* FirstCardContext();
// The list's upkeep by the context's build and teardown: the predecessor
// in the list (the given context while it is listed, else the built
// context of the next lower card number), linking after it, unlinking, and
// the count of contexts held against the card limit.
CARD_CONTEXT* LinkedPredecessor(CARD_CONTEXT* previous, LONG cardNumber);
void LinkCardContext(CARD_CONTEXT* context, CARD_CONTEXT* previous);
void UnlinkCardContext(CARD_CONTEXT* context);
void CountCardContext(CARD_CONTEXT* context, BOOLEAN counted);

// Channels per slice after the DMA limits (the DMA set-up applies the same).
ULONG ChannelsPerSlice(const CARD_CONTEXT* context, const TPciCfg& pciCfg);
