// The DMA engine's start and stop, the block count and its change, the
// hardware start of a card, its interrupt test, and the hardware's restore,
// suspend and stop.
#include "clock/clock.h"
#include "core/card_context.h"
#include "core/driver_global.h"
#include "dma/dma.h"
#include "hardware/hardware.h"
#include <wdm.h>
#include "kservice/sync.h"
#include "product/product.h"
#include "tavrinzx8/card_registers.h"

namespace {

using namespace zx8reg;

constexpr ULONG kReadyWaitMs = 200;
constexpr ULONG kStartWaitMs = 500;
constexpr ULONG kTestMs = 500;
constexpr ULONG kPexilBConverterBits = 0x3;  // the converter-control bits its hardware start set

void SetWindow1Bits(CARD_CONTEXT* c) {
    if (c->NumWindows < 2 || !c->Window[1]) return;
    for (uint32_t offset : kWindow1SetupOffsets) {
        if (offset + 4 > c->WindowLength[1]) continue;
        volatile ULONG* word = c->Window[1] + offset / 4;
        WriteCardWord(word, ReadCardWord(word) | 1);
    }
}

void SetLoopback(CARD_CONTEXT* c) { WriteRegisterBits(c, kControl, kControlLoopback, c->DmaLoopback ? kControlLoopback : 0); }

void ClearRunning(CARD_CONTEXT* c) { WriteRegisterBits(c, kRun, kRunRunning, 0); }

ULONG EnableWordsPerDirection(const CARD_CONTEXT* c) { return c->DmaChannels / 64 ? c->DmaChannels / 64 : 1; }

// The engine set running: ready bit awaited (two tries), no-preload bit,
// running bit, then the start interrupt awaited. TRUE when it was seen.
bool StartEngine(CARD_CONTEXT* c) {
    if (RegisterShadow(c, kRun) & kRunRunning) return LoadWord(&c->IntStarted) != 0;
    InterlockedExchange(&c->IntStarted, 0);
    if (c->PairCounter) {
        c->PairCounter->CachedPosition = 0;
        c->PairCounter->CacheValid = FALSE;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool ready = false;
        for (ULONG ms = 0; ms < kReadyWaitMs && !ready; ++ms) {
            ready = (ReadCardWord(c->Regs[REG_STATUS].Address) & kStatusDmaReady) != 0;
            if (!ready) DelayMs(1);
        }
        if (!ready) {
            WriteRegister(c, REG_STATUS, 0);
            continue;
        }
        WriteRegisterBits(c, kControl, kControlNoPreload, c->DmaNoPreload ? kControlNoPreload : 0);
        WriteRegisterBits(c, kRun, kRunRunning, kRunRunning);
        for (ULONG ms = 0; ms < kStartWaitMs && !LoadWordAcquire(&c->IntStarted); ++ms) DelayMs(1);
        return LoadWordAcquire(&c->IntStarted) != 0;
    }
    return false;
}

BOOLEAN NothingUnderTheInterrupt(PVOID) { return TRUE; }

void RunBlockStarts(CARD_CONTEXT* c) {
    for (ULONG k = 0; k < kNumIoBlocks; ++k)
        if (FUNCTION_BLOCK* b = c->Blocks[k]; b && b->Start) b->Start(b);
}

}  // namespace

void WaitForDpc(CARD_CONTEXT* c) {
    // An ISR on another processor that read the enable before its stop may
    // still queue a DPC: it ends before the flush, and no later one queues.
    if (c->Instance && c->Instance->Interrupt)
        KeSynchronizeExecution(c->Instance->Interrupt, NothingUnderTheInterrupt, nullptr);
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) KeFlushQueuedDpcs();
    while (LoadWordAcquire(&c->DpcNesting) != 0) DelayMs(1);
}

// ---------------------------------------------------------------- DMA

int SetUpDma(CARD_CONTEXT* c, const TPciCfg* pciCfg) {
    if (!SetUpDmaBuffers(c, pciCfg)) return 0;
    SetWindow1Bits(c);
    WriteRegisterBits(c, kControl, c->IntEnableMask, c->IntEnableMask);
    SetBlockCount(c, pciCfg);
    SetLoopback(c);
    return (ReadRegister(c, kErrorStatus) & 0xF) == 0 || c->IgnoreHwErrors;
}

int ChangeBlockCount(CARD_CONTEXT* c, const TPciCfg* pciCfg) {
    DeviceMutexLock(TRUE);
    if (LoadWord(&c->DmaBlocksMapped) > 0 || !c->DmaSlices) {
        DeviceMutexLock(FALSE);
        return 0;
    }
    TPciCfg wanted = *pciCfg;
    wanted.DmaNumChnPerSlice = c->DmaChnPerSlice;
    DMA_LIMITS l;
    if (ApplyDmaLimits(c, &wanted, &l) && l.Blocks != c->DmaBlocks) {
        const LONG starts = LoadWord(&c->DmaStartCount);
        for (LONG i = 0; i < starts; ++i) StopDma(c);
        ClearRunning(c);
        // The restart's start interrupt must find the ISR waiting for it.
        InterlockedExchange(&c->IntStarted, 0);
        WaitForDpc(c);
        // Where the old buffer stopped: the outputs' queues say what of
        // it the card had not played yet.
        const ULONG oldLength = c->PairCounter ? c->PairCounter->BufferLength : 0;
        const ULONG position = starts > 0 ? ReadRegister(c, REG_HW_POSITION) : 0;
        ReturnKeptQueues(c);
        SetBlockCount(c, pciCfg);
        if (starts > 0) PrefillOutputs(c, oldLength, position);
        for (LONG i = 0; i < starts; ++i) StartDma(c);
    }
    DeviceMutexLock(FALSE);
    return 1;
}

BOOLEAN StartDma(CARD_CONTEXT* c) {
    if (c->Resuming) return LoadWord(&c->DmaStartCount) > 0;
    if (InterlockedIncrement(&c->DmaStartCount) != 1) return LoadWord(&c->IntStarted) != 0;
    InterlockedExchange(&c->IntEnabled, 1);
    const bool started = StartEngine(c);
    WriteRegisterBits(c, kRun, kRunInUse, kRunInUse);
    return started;
}

BOOLEAN StopDma(CARD_CONTEXT* c) {
    if (c->Suspending) return FALSE;
    LONG count = LoadWord(&c->DmaStartCount);
    while (count > 0) {
        const LONG seen = InterlockedCompareExchange(&c->DmaStartCount, count - 1, count);
        if (seen == count) break;
        count = seen;
    }
    if (count != 1) return FALSE;
    WriteRegisterBits(c, kRun, kRunInUse, 0);
    InterlockedExchange(&c->IntEnabled, 0);
    return TRUE;
}

// ---------------------------------------------------------------- start

LONG StartCard(CARD_CONTEXT* c) {
    if (!c) return START_NO_CARD_CONTEXT;
    if (c->HwStarted) return START_OK;
    if (!SetUpDma(c, &c->Settings->PciCfg)) return START_DMA_SETUP_FAILED;
    for (ULONG k = 0; k < kNumIoBlocks; ++k)
        if (c->Blocks[k]) c->Blocks[k]->Active = TRUE;
    StartCardClock(c);
    const LONG hardware = StartCardHardware(c);
    // The start rate's speed, which the converters were not ready for; the
    // settings change it only where they change the mode bits or the rate.
    SetConverterSpeedInForce(c);
    ApplyClockSettings(c, c->Settings);
    if (hardware != START_OK) return hardware;
    RunBlockStarts(c);
    return START_OK;
}

LONG TestInterrupt(CARD_CONTEXT* c) {
    if (c->Resuming) return START_OK;
    CLOCK_NODE* node = c->ClockNode;
    if (node && c->ClockSources[CLOCK_INTERNAL]) SelectClockSourceLocked(node, c->ClockSources[CLOCK_INTERNAL]);
    const LONG before = LoadWord(&c->DpcCount);
    if (!StartDma(c)) {
        if (StopDma(c)) ClearRunning(c);
        return START_DMA_NOT_STARTED;
    }
    // Decided once two DPCs ran: the rest of the 500 ms would change nothing.
    for (ULONG ms = 0; ms < kTestMs && LoadWord(&c->DpcCount) - before < 2; ++ms) DelayMs(1);
    const LONG dpcs = LoadWord(&c->DpcCount) - before;
    // The test's DMA stops with its last stop: an idle card does not interrupt.
    if (StopDma(c)) ClearRunning(c);
    WaitForDpc(c);
    if (c->PairCounter) {
        c->PairCounter->CachedPosition = 0;
        c->PairCounter->CachedFrames = 0;
        c->PairCounter->CacheValid = FALSE;
    }
    if (node && node->Current) SelectClockSourceLocked(node, node->Current);
    return dpcs >= 2 ? START_OK : START_NO_INTERRUPT;
}

// ---------------------------------------------------------------- restore and stop

LONG RestoreHardware(CARD_CONTEXT* c) {
    SetStatusLights(c, LIGHTS_STARTING);
    SetWindow1Bits(c);
    WriteRegisterBits(c, kControl, c->IntEnableMask, c->IntEnableMask);
    WriteDmaLayout(c);
    SetLoopback(c);
    RestoreClockHardware(c);
    InitConverters(c);
    SetConverterSpeedInForce(c);
    RunBlockStarts(c);
    if (DSP_TABLE* t = c->DspTable)
        for (ULONG i = 0; i < t->Count; ++i) WriteCardWord(t->Base + i, t->Shadow[i]);
    if (c->DspImageValid && c->DspImage)
        for (ULONG i = 0; i < kDspMemoryWords; ++i) WriteCardWord(c->DspMemory + i, c->DspImage[i]);
    WriteRegister(c, kTdmMask, RegisterShadow(c, kTdmMask));
    if (FUNCTION_BLOCK* aes = c->Blocks[BLOCK_AES])
        for (ULONG i = 0; i < aes->NumAesPorts; ++i) aes->AesPorts[i].ReceiverState = 0;
    SetStatusLights(c, LIGHTS_RUNNING);
    return START_OK;
}

// After a power-up the engine starts at the buffer's start: the frames
// the outputs kept play on from there, and every running output refills
// after them.
void RestartOutputQueues(CARD_CONTEXT* c) {
    const KIRQL old = AcquirePairInterlock(c);
    for (ULONG k = 0; k < kNumIoBlocks; ++k) {
        FUNCTION_BLOCK* b = c->Blocks[k];
        for (ULONG i = 0; b && i < b->NumOutputPairs; ++i) {
            CHANNEL_PAIR* p = b->OutputPairs[i];
            if (!p->Open || p->AsioOwned || !p->BufferStart) continue;
            if (p->QueueKept) RestoreKeptQueue(p, 0);
            if (p->Running) {
                p->Refill = TRUE;
                p->FramesToFill = 0;
            }
            p->QueuedAtNs = 0;
        }
    }
    ReleasePairInterlock(c, old);
}

void RestoreAndRestart(CARD_CONTEXT* c) {
    RestoreHardware(c);
    if (LoadWord(&c->DmaStartCount) > 0) RestartOutputQueues(c);
    for (ULONG w = 0; w < EnableWordsPerDirection(c); ++w) {
        WriteRegister(c, c->EnableWordInBase + w, RegisterShadow(c, c->EnableWordInBase + w));
        WriteRegister(c, c->EnableWordOutBase + w, RegisterShadow(c, c->EnableWordOutBase + w));
    }
    if (LoadWord(&c->DmaStartCount) > 0) {
        // The engine lost its running state with the power: it starts for real.
        InterlockedExchange(&c->IntEnabled, 1);
        StartEngine(c);
        WriteRegisterBits(c, kRun, kRunInUse, kRunInUse);
    }
}

void SuspendCardHardware(CARD_CONTEXT* c) {
    InterlockedExchange(&c->IntEnabled, 0);
    WriteRegisterBits(c, kRun, kRunRunning | kRunInUse, 0);
    InterlockedExchange(&c->IntStarted, 0);
    // The engine stands: what the outputs had not played waits for the power-up.
    KeepOutputQueues(c, nullptr);
}

void StopCardHardware(CARD_CONTEXT* c) {
    if (c->ProductInfo.HwFlags & HWF_PEXIL_B) WriteRegisterBits(c, kConverterControl, kPexilBConverterBits, 0);
    for (ULONG w = 0; w < EnableWordsPerDirection(c); ++w) {
        WriteRegister(c, c->EnableWordOutBase + w, 0);
        WriteRegister(c, c->EnableWordInBase + w, 0);
    }
    // The card goes: every start of its DMA ends here.
    for (LONG n = LoadWord(&c->DmaStartCount); n > 0 && !c->Suspending; --n) StopDma(c);
    ClearRunning(c);
    if (c->DspImageValid && c->DspMemory)
        for (ULONG i = 0; i < kDspMemoryWords; ++i) WriteCardWord(c->DspMemory + i, 0);
}
