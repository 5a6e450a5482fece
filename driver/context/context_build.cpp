#include "context/context_build.h"
#include "product/product.h"

#include <cstring>

#include "config/card_settings.h"
#include "tavrinzx8/coreif.h"
#include "dma/dma.h"
#include "mixer/mixer.h"
#include "requests/request_chain.h"
#include <wdm.h>
#include "kservice/memory.h"
#include "kservice/pooltags.h"
#include "kservice/sync.h"
#include "worker/worker.h"


namespace {


constexpr ULONG kRequestCodes[4] = {IOCTL_COREIF_GET, IOCTL_COREIF_SET, IOCTL_COREIF_GET_UNLOCKED,
                                    IOCTL_COREIF_SET_UNLOCKED};
// Window 0 holds the registers, the slice tables, the DSP memory and the
// DSP table.
constexpr ULONG kWindow0MinLength = kDspTableOffset + 4 * kDspTableEntries;
constexpr ULONG kAesPortMasks[2][5] = {
    {480, 32, 768, 256, 512},  // ZX8: four ports
    {2, 2, 3, 1, 2},           // Pexil B: one port
};

template <class T>
T* New() {
    return static_cast<T*>(AllocZeroed(sizeof(T)));
}

template <class T>
T** NewArray(ULONG n) {
    return n ? static_cast<T**>(AllocZeroed(sizeof(T*) * n)) : nullptr;
}

void Free(PVOID p) {
    if (p) ExFreePoolWithTag(p, TAG_UNI1);
}

bool IsPowerOfTwo(ULONG n) { return n && !(n & (n - 1)); }

ULONG PairsOf(ULONG hwFlags, ULONG kind) {
    switch (kind) {
    case BLOCK_ANALOGUE:
        return (hwFlags & HWF_PEXIL_B) ? 1 : 4;
    case BLOCK_AES:
        return (hwFlags & HWF_ZX8) ? 4 : (hwFlags & HWF_PEXIL_B) ? 1 : 0;
    case BLOCK_TDM:
        return 4;
    default:
        return 0;  // the remaining channels
    }
}

void NamePair(CARD_CONTEXT* c, CHANNEL_PAIR* p) {
    const ULONG n = p->FirstChannel + c->FirstPairNumber;
    RtlStringCchPrintfA(p->Name, kPairNameChars, p->Direction == PAIR_OUTPUT ? "DAW Out %3d-%d" : "DAW In %3d-%d",
                        static_cast<int>(n + 1), static_cast<int>(n + 2));
}

CHANNEL_PAIR* NewPair(CARD_CONTEXT* c, FUNCTION_BLOCK* b, ULONG direction, ULONG index) {
    auto* p = New<CHANNEL_PAIR>();
    if (!p) return nullptr;
    const ULONG half = c->DmaChannels / 2;
    p->Direction = direction;
    p->Index = index;
    p->FirstChannel = b->FirstChannel + 2 * index;
    p->Block = b;
    p->Counter = c->PairCounter;
    p->WishedClockSource = kNoClockSource;
    p->RefClockSource = kNoClockSource;
    if (direction == PAIR_INPUT && b->Index == BLOCK_AES) p->RefClockSource = static_cast<UCHAR>(CLOCK_AES_FIRST + index);
    p->DmaSlot = p->FirstChannel + (direction == PAIR_OUTPUT ? half : 0);
    // Enable bits count the channels within their direction, 32 a word.
    p->EnableWord = (direction == PAIR_OUTPUT ? c->EnableWordOutBase : c->EnableWordInBase) + p->FirstChannel / 32;
    p->SlotMask = 3u << (p->FirstChannel % 32);
    p->Channels = 2;
    for (int ch = 0; ch < 2; ++ch) {
        p->Route[ch] = PAIR_ROUTE{1, 0};
        p->Volume[ch] = 0x8000;
        p->Mute[ch] = 0;
        p->Gain[ch] = 0x8000;
    }
    for (SHORT& slot : p->RouteSlot) slot = -1;
    NamePair(c, p);
    return p;
}

void FreeBlock(FUNCTION_BLOCK* b, bool ownsPairs) {
    if (!b) return;
    for (ULONG i = 0; ownsPairs && i < b->NumInputPairs; ++i) Free(b->InputPairs[i]);
    for (ULONG i = 0; ownsPairs && i < b->NumOutputPairs; ++i) Free(b->OutputPairs[i]);
    Free(b->InputPairs);
    Free(b->OutputPairs);
    Free(b);
}

void InitAesPorts(CARD_CONTEXT* c, FUNCTION_BLOCK* b) {
    const ULONG flags = c->ProductInfo.HwFlags;
    const ULONG* masks = nullptr;
    if (flags & HWF_ZX8) {
        b->NumAesPorts = 4;
        masks = kAesPortMasks[0];
    } else if (flags & HWF_PEXIL_B) {
        b->NumAesPorts = 1;
        masks = kAesPortMasks[1];
    }
    for (ULONG i = 0; i < b->NumAesPorts; ++i) {
        AES_PORT& port = b->AesPorts[i];
        port.PortNumber = i;
        port.ClockSource = CLOCK_AES_FIRST + i;
        std::memcpy(port.Masks, masks, sizeof port.Masks);
    }
}

// Step 9: the four I/O blocks with their pairs, numbered within the card.
bool CreateIoBlocks(CARD_CONTEXT* c) {
    const ULONG half = c->DmaChannels / 2;
    const ULONG flags = c->ProductInfo.HwFlags;
    ULONG first = 0;
    ULONG counterPairs = 0;
    for (ULONG k = 0; k < kNumIoBlocks; ++k) {
        auto* b = New<FUNCTION_BLOCK>();
        if (!b) return false;
        c->Blocks[k] = b;
        b->Index = k;
        b->Type = BLOCK_TYPE_IO;
        b->Card = c;
        b->FirstChannel = first;
        b->Caps = BLOCK_KIND_TABLE[k];
        b->SampleBytes = b->Caps.BytesPerSample;
        b->SampleValidBits = b->Caps.ValidBits;
        if (k == BLOCK_AES) InitAesPorts(c, b);
        // The analogue and AES blocks load their pairs' mixer values at start.
        if (k == BLOCK_ANALOGUE || k == BLOCK_AES) b->Start = LoadMixerValues;
        ULONG pairs = 0;
        if (first + 2 <= half) {
            const ULONG room = (half - first) / 2;
            pairs = k == BLOCK_DMA ? room : (PairsOf(flags, k) < room ? PairsOf(flags, k) : room);
        }
        b->InputPairs = NewArray<CHANNEL_PAIR>(pairs);
        b->OutputPairs = NewArray<CHANNEL_PAIR>(pairs);
        if (pairs && (!b->InputPairs || !b->OutputPairs)) return false;
        for (ULONG i = 0; i < pairs; ++i) {
            if (!(b->InputPairs[i] = NewPair(c, b, PAIR_INPUT, i))) return false;
            ++b->NumInputPairs;
        }
        for (ULONG i = 0; i < pairs; ++i) {
            if (!(b->OutputPairs[i] = NewPair(c, b, PAIR_OUTPUT, i))) return false;
            ++b->NumOutputPairs;
        }
        c->NumInputPairs += b->NumInputPairs;
        c->NumOutputPairs += b->NumOutputPairs;
        counterPairs += b->NumInputPairs + b->NumOutputPairs;
        first += 2 * pairs;
    }
    // The pair counter holds every pair of the card.
    PAIR_COUNTER* counter = c->PairCounter;
    counter->Pairs = NewArray<CHANNEL_PAIR>(counterPairs);
    if (counterPairs && !counter->Pairs) return false;
    for (ULONG k = 0; k < kNumIoBlocks; ++k) {
        FUNCTION_BLOCK* b = c->Blocks[k];
        for (ULONG i = 0; i < b->NumInputPairs; ++i) counter->Pairs[counter->NumPairs++] = b->InputPairs[i];
        for (ULONG i = 0; i < b->NumOutputPairs; ++i) counter->Pairs[counter->NumPairs++] = b->OutputPairs[i];
    }
    return true;
}

// Step 8: clock sources from the templates, the clock node, the counter.
bool CreateClockObjects(CARD_CONTEXT* c) {
    const ULONG flags = c->ProductInfo.HwFlags;
    const bool zx8 = (flags & HWF_ZX8) != 0;
    c->NumClockSources = zx8 ? 8 : (flags & HWF_PEXIL_B) ? 5 : 4;
    for (ULONG i = 0; i < c->NumClockSources; ++i) {
        auto* s = New<CLOCK_SOURCE>();
        if (!s) return false;
        c->ClockSources[i] = s;
        const CLOCK_SOURCE_TEMPLATE& t = CLOCK_SOURCE_TEMPLATES[i];
        s->Index = i;
        s->Card = c;
        for (int v = 0; v < 2; ++v) {
            RtlStringCchCopyW(s->Name[v], kClockNameChars, t.Name[v]);
            s->Restriction[v] = t.Restriction[v];
        }
        s->Variant = t.DefaultVariant;
        s->External = t.External;
        s->SelectBits = t.SelectCode;
        s->MeasureCode = t.MeasureCode;
        s->LockMask = t.LockMask;
        s->MeasureStyle = t.MeasureStyle;
        if (s->External) s->LockState = 1;  // unlocked until measured
        if (i >= CLOCK_AES_FIRST) {
            const ULONG j = i - CLOCK_AES_FIRST;
            s->SelectBits = (zx8 ? 16 : 4) + j;
            s->MeasureCode = (zx8 ? 8 : 4) + j;
            s->LockMask = (zx8 ? 768u : 3u) << (2 * j);
        }
    }
    auto* node = New<CLOCK_NODE>();
    auto* counter = New<PAIR_COUNTER>();
    c->ClockNode = node;
    c->PairCounter = counter;
    if (!node || !counter) return false;
    node->Card = c;
    node->Current = c->ClockSources[CLOCK_INTERNAL];
    node->Current->AttachedNode = node;
    node->idPrefCsrc = c->Settings->ClkNodeCfg[0].idPrefCsrc;
    node->SwitchMode = c->Settings->ClkNodeCfg[0].ClockSwitchMode;
    node->SelectorRegister = REG_CLOCK_SELECT;
    node->SelectorMask = zx8 ? 31 : 15;
    node->Free = TRUE;
    node->Counter = counter;
    counter->StartStopMode = c->Settings->CounterCfg[0].StartStopMode;
    counter->Card = c;
    counter->Node = node;
    counter->StartStopMode = c->Settings->CounterCfg[0].StartStopMode;
    return true;
}

void InitMidiPorts(CARD_CONTEXT* c) {
    constexpr ULONG inMasks[2][3] = {{2, 1, 4}, {16, 8, 32}};
    for (ULONG i = 0; i < kMidiPorts; ++i) {
        const int number = static_cast<int>(i + 2 * c->CardNumber + 1);
        MIDI_PORT& in = c->MidiIn[i];
        RtlStringCchPrintfA(in.Name, sizeof in.Name, "%s Midi In %d", "Tavrin 8/ZX8", number);
        in.StatusRegister = REG_MIDI_STATUS;
        in.DataRegister = REG_MIDI_IN_DATA + i;
        in.ReadRequestRegister = REG_MIDI_READ_REQUEST + i;
        std::memcpy(in.Masks, inMasks[i], sizeof in.Masks);
        MIDI_PORT& out = c->MidiOut[i];
        RtlStringCchPrintfA(out.Name, sizeof out.Name, "%s Midi Out %d", "Tavrin 8/ZX8", number);
        out.StatusRegister = REG_MIDI_STATUS;
        out.DataRegister = REG_MIDI_OUT_DATA + i;
        out.Masks[0] = 64u << i;
        out.Setting = -1;
    }
}

bool InitRegisters(CARD_CONTEXT* c, const CARD_RESOURCES* r) {
    if (!r || r->MemoryCount < 1 || r->MemoryCount > 2 || !r->Memory[0] || r->MemoryLength[0] < kWindow0MinLength)
        return false;
    c->NumWindows = r->MemoryCount;
    for (ULONG w = 0; w < c->NumWindows; ++w) {
        c->Window[w] = r->Memory[w];
        c->WindowLength[w] = r->MemoryLength[w];
    }
    for (ULONG i = 0; i < kNumRegisters; ++i) c->Regs[i].Address = c->Window[0] + i;
    c->Regs[REG_SHADOW_ALL_ONES].Shadow = 0xFFFFFFFF;
    c->Regs[REG_SHADOW_ALL_ONES].Mask[0] = 0xFFFFFFFF;
    return true;
}

// Step 5: mutexes, DMA layout, DSP table and image, MIDI records.
bool CreateHardwareObjects(CARD_CONTEXT* c) {
    c->ClockMutex = NewMutex();
    c->HwMutex = NewMutex();
    if (!c->ClockMutex || !c->HwMutex) return false;
    const ULONG flags = c->ProductInfo.HwFlags;
    // All three layout bits: 1024 channels; any of them: one buffer per slice.
    const bool many = (flags & HWF_DMA_LAYOUT) == HWF_DMA_LAYOUT;
    c->DmaChannels = many ? 1024 : 64;
    c->MultiSlice = (flags & HWF_DMA_LAYOUT) != 0;
    c->EnableWordInBase = many ? REG_DMA_ENABLE_IN_1024 : REG_DMA_ENABLE_IN;
    c->EnableWordOutBase = many ? REG_DMA_ENABLE_OUT_1024 : REG_DMA_ENABLE_OUT;
    c->DspMemory = c->Window[0] + kDspMemoryOffset / 4;
    c->DspImage = static_cast<ULONG*>(AllocZeroed(kDspMemoryBytes));
    c->DspTable = New<DSP_TABLE>();
    if (!c->DspImage || !c->DspTable) return false;
    DSP_TABLE* t = c->DspTable;
    t->Base = c->Window[0] + kDspTableOffset / 4;
    t->Count = kDspTableEntries;
    t->Half = t->Count / 2;
    for (ULONG i = 0; i < t->Count; ++i) {
        t->Shadow[i] = 0x8000;
        WriteCardWord(t->Base + i, 0x8000);
    }
    InitMidiPorts(c);
    return true;
}

bool RegisterHandlers(CARD_CONTEXT* c) {
    for (ULONG i = 0; i < 4; ++i)
        if (!(c->Handlers[i] = RegisterRequestHandler(kRequestCodes[i], CardRequestHandler()))) return false;
    return true;
}

bool SetInterruptMasks(CARD_CONTEXT* c) {
    switch (c->IntSource) {
    case 0:
        c->IntBlockMask = 0x100;
        c->IntHalfMask = 0x200;
        c->IntEnableMask = 0x4100;
        break;
    case 1:
        c->IntBlockMask = 0x800;
        c->IntHalfMask = 0x1000;
        c->IntEnableMask = 0x4800;
        break;
    default:
        return false;
    }
    c->IntStartMask = 0x4000;
    return true;
}

}  // namespace

int BuildCardContext(CARD_CONTEXT** context, CARD_CONTEXT* previous, CARD_CONTEXT*, LONG cardNumber,
                     const CARD_RESOURCES* resources, CARD_INSTANCE* instance, const CARD_IDENTITY* identity) {
    *context = nullptr;
    // The card number indexes the settings table.
    if (cardNumber < 0 || cardNumber >= static_cast<LONG>(kMaxCards) || !identity) return 0;
    auto* c = New<CARD_CONTEXT>();
    if (!c) return 0;
    *context = c;
    // 1. Identity and settings.
    c->CardNumber = cardNumber;
    c->Instance = instance;
    c->KeyPath = identity->KeyPath;
    c->ProductInfo = identity->ProductInfo;
    c->ProductName = identity->ProductName;
    c->PhysicalDevice = identity->PhysicalDevice;
    c->Settings = &CARD_SETTINGS_TABLE[cardNumber];
    *c->Settings = DEFAULT_CARD_CONFIG;
    c->Settings->ProductInfo = c->ProductInfo;
    LoadCardSettings(c, c->Settings);
    // 2. Interlock word, worker, request handlers.
    c->Interlock = static_cast<volatile LONG64*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(LONG64), TAG_ILCX));
    if (!c->Interlock || !CreateWorker(c) || !RegisterHandlers(c)) return 0;
    // 3, 4. Registers; the FPGA build word.
    if (!InitRegisters(c, resources)) return 0;
    c->ProductInfo.BID = ReadRegister(c, REG_FPGA_BUILD);
    c->Settings->ProductInfo.BID = c->ProductInfo.BID;
    // 5. Hardware objects.
    if (!CreateHardwareObjects(c)) return 0;
    // 6. Channel limit and multi-card numbering.
    const ULONG limit = c->Settings->PciCfg.DmaMaxChannels;
    if (limit < c->DmaChannels) c->DmaChannels = limit;
    previous = LinkedPredecessor(previous, cardNumber);
    if (previous) c->FirstChannel = previous->FirstChannel + previous->DmaChannels;
    c->FirstPairNumber = c->FirstChannel / 2;
    // 7. DMA adapter; interrupt masks.
    if (!IsPowerOfTwo(c->DmaChannels)) return 0;
    if (!GetDmaAdapter(c)) return 0;
    c->DmaAdapterHeld = TRUE;
    if (!SetInterruptMasks(c)) return 0;
    // 8, 9. Clock objects; I/O blocks and pairs.
    if (!CreateClockObjects(c) || !CreateIoBlocks(c)) return 0;
    // 10. Multichannel group, settings, list, count.
    // A stored group the card cannot build (an older version's, or written
    // by hand) leaves the card without one; only no memory fails the build.
    const MULTICHANNEL_RESULT group = GroupMultichannel(c, c->Settings);
    if (group == MULTICHANNEL_FAILED) return 0;
    if (group == MULTICHANNEL_UNLIKE) c->Settings->MultiChnCfg[0].Count = 0;
    ApplyCardSettings(c, c->Settings);
    AssignWaveDevices(c);
    LinkCardContext(c, previous);
    CountCardContext(c, TRUE);
    c->Complete = TRUE;
    return 1;
}

void DestroyCardContext(CARD_CONTEXT* c) {
    if (!c) return;
    StopWorker(c);
    if (c->Complete && c->StartResult == 1) SaveCardSettings(c, c->Settings);
    FreeDmaBuffers(c);
    if (c->DmaAdapterHeld) ReleaseDmaAdapter(c);
    // The multichannel block only groups pairs of the I/O blocks.
    FreeBlock(c->Blocks[BLOCK_MULTICHANNEL], false);
    for (ULONG k = 0; k < kNumIoBlocks; ++k) FreeBlock(c->Blocks[k], true);
    if (c->PairCounter) Free(c->PairCounter->Pairs);
    Free(c->PairCounter);
    Free(c->ClockNode);
    for (CLOCK_SOURCE* s : c->ClockSources) Free(s);
    Free(c->DspTable);
    Free(c->DspImage);
    if (c->ClockMutex) ExFreePoolWithTag(c->ClockMutex, TAG_THRP);
    if (c->HwMutex) ExFreePoolWithTag(c->HwMutex, TAG_THRP);
    for (COREIF_HANDLER_NODE* n : c->Handlers) UnregisterRequestHandler(n);
    UnlinkCardContext(c);
    CountCardContext(c, FALSE);
    if (c->Interlock) ExFreePoolWithTag(const_cast<LONG64*>(c->Interlock), TAG_ILCX);
    ExFreePoolWithTag(c, TAG_UNI1);
}

