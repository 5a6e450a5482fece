// The engine's streaming half: the selected pairs opened for ASIO, the
// buffers (the cards' DMA blocks mapped into the client), start with the
// cards' alignment, stop, and the input monitor.
#include "asio/asio_internal.h"
#include "clock/clock.h"
#include "core/driver_global.h"
#include "dma/dma.h"
#include <wdm.h>
#include "kservice/sync.h"
#include "mixer/mixer.h"
#include "pair/pair.h"

namespace {

constexpr ULONG kFramesPerBlock = 16;
// 0.5 s in the system time's 100 ns units.
constexpr LONGLONG kAlignWait = 5'000'000;

ULONG NumberOf(const CARD_CONTEXT* card) {
    return card && card->CardNumber >= 0 && static_cast<ULONG>(card->CardNumber) < kAsioMaxCards
               ? static_cast<ULONG>(card->CardNumber)
               : kAsioMaxCards;
}

CARD_CONTEXT* CardOfPair(const CHANNEL_PAIR* pair) { return pair && pair->Block ? pair->Block->Card : nullptr; }

// The settings the engine copied from the card (the live block without a copy).
const TCardConfig* SettingsOf(const ASIO_ENGINE* e, CARD_CONTEXT* card) {
    const ULONG n = NumberOf(card);
    if (n < kAsioMaxCards && e->Copies[n]) return e->Copies[n];
    return card->Settings;
}

// A view goes in the process it was made in.
void UnmapView(MAPPING_RECORD* view) {
    if (!view) return;
    if (view->Process == PsGetCurrentProcess()) {
        UnmapRecord(view);
        return;
    }
    KAPC_STATE state;
    KeStackAttachProcess(view->Process, &state);
    UnmapRecord(view);
    KeUnstackDetachProcess(&state);
}

// The DMA block (slice buffer) holding a pair's buffer, or kMaxDmaSlices.
ULONG BlockOf(const CARD_CONTEXT* card, const volatile ULONG* address) {
    const auto* a = reinterpret_cast<const volatile UCHAR*>(address);
    for (ULONG i = 0; i < card->DmaSlices && i < kAsioMaxViews; ++i) {
        const auto* base = static_cast<const UCHAR*>(card->DmaSliceBuffer[i]);
        if (base && a >= base && a < base + card->DmaSliceBytes) return i;
    }
    return kMaxDmaSlices;
}

void SetRoute1(CHANNEL_PAIR* pair, ULONG channel, PAIR_ROUTE route) {
    PAIR_ROUTE both[2] = {pair->Route[0], pair->Route[1]};
    both[channel & 1] = route;
    SetRoute(pair, both);
}

}  // namespace

// ---------------------------------------------------------------- selected pairs
LONG AsioOpenSelectedPair(ASIO_ENGINE* e, ASIO_DEVICE_SLOT* slot, ULONG rate) {
    ASIO_DEVICE* d = slot->Device;
    CHANNEL_PAIR* pair = d->Pair;
    CARD_CONTEXT* card = d->Card;
    PAIR_FORMAT format{kFormatTagPcm, 2, d->ContainerBytes * 8, d->ContainerBytes, rate, FALSE};
    ULONG took = 0;
    LONG result = 0;
    DeviceMutexLock(TRUE);
    if (!OpenPair(pair, &format, &took, &result)) {
        DeviceMutexLock(FALSE);
        return result ? result : -8;
    }
    pair->AsioOwned = TRUE;
    const TCardConfig* settings = SettingsOf(e, card);
    if (pair->Direction == PAIR_INPUT && settings && settings->AsioResetInpVol) {
        if (pair->ResetCount++ == 0) {
            pair->SavedVolume[0] = pair->Gain[0];
            pair->SavedVolume[1] = pair->Gain[1];
        }
        const USHORT unity[2] = {kUnityVolume, kUnityVolume};
        SetInputGains(pair, unity);
        slot->Flags |= SLOT_MIXER_RESET;
    } else if (pair->Direction == PAIR_OUTPUT && settings && settings->AsioResetOutVol) {
        AsioResetOutputs(pair);
        slot->Flags |= SLOT_MIXER_RESET;
    }
    slot->KernelBase = pair->BufferStart;
    slot->FrameSize = pair->Counter ? pair->Counter->BufferLength : 0;
    slot->Flags |= SLOT_PAIR_OPEN;
    DeviceMutexLock(FALSE);
    return 1;
}

void AsioCloseSelectedPair(ASIO_ENGINE* e, ASIO_DEVICE_SLOT* slot) {
    if (!(slot->Flags & SLOT_PAIR_OPEN)) return;
    CHANNEL_PAIR* pair = slot->Device->Pair;
    DeviceMutexLock(TRUE);
    // An input monitor left on goes with the pair.
    for (ULONG ch = 0; ch < 2; ++ch) {
        const ULONG bit = ch ? SLOT_MONITOR_ODD : SLOT_MONITOR_ON;
        if (!(slot->Flags & bit)) continue;
        SetRoute1(pair, ch, {RM_PLAY_DMA, pair->Route[ch].Input});
        const ULONG channel = slot->Device->FirstChannel + ch;
        if (channel < kAsioMaxChannels) SetOutputVolume(pair, ch, e->MonitorSaved[channel]);
    }
    if ((slot->Flags & SLOT_MIXER_RESET) && pair->ResetCount > 0 && --pair->ResetCount == 0) {
        if (pair->Direction == PAIR_INPUT) {
            const USHORT gains[2] = {pair->SavedVolume[0], pair->SavedVolume[1]};
            SetInputGains(pair, gains);
        } else {
            const PAIR_ROUTE route[2] = {pair->SavedRoute[0], pair->SavedRoute[1]};
            const USHORT volumes[2] = {pair->SavedVolume[0], pair->SavedVolume[1]};
            const USHORT mutes[2] = {pair->SavedMute[0], pair->SavedMute[1]};
            SetRoute(pair, route);
            SetOutputVolumes(pair, volumes);
            SetOutputMutes(pair, mutes);
        }
    }
    ClosePair(pair);
    pair->AsioOwned = FALSE;
    DeviceMutexLock(FALSE);
    slot->Flags &= ~(SLOT_PAIR_OPEN | SLOT_MIXER_RESET | SLOT_MONITOR_ON | SLOT_MONITOR_ODD);
    slot->KernelBase = nullptr;
    slot->FrameSize = 0;
}

// ---------------------------------------------------------------- buffers
void AsioReleaseCardBuffers(ASIO_ENGINE* e, CARD_CONTEXT* card) {
    const ULONG n = NumberOf(card);
    if (n >= kAsioMaxCards) return;
    for (ULONG v = 0; v < kAsioMaxViews; ++v) {
        UnmapView(e->Views[n][v]);
        e->Views[n][v] = nullptr;
    }
    if (e->BufferUse[n]) {
        InterlockedDecrement(&card->DmaBlocksMapped);
        e->BufferUse[n] = 0;
    }
}

void AsioReleaseBuffers(ASIO_ENGINE* e) {
    DeviceMutexLock(TRUE);
    // Views by card number: a card that left the engine has none left.
    for (ULONG n = 0; n < kAsioMaxCards; ++n) {
        CARD_CONTEXT* card = nullptr;
        for (ULONG k = 0; k < e->NumCards && !card; ++k)
            if (NumberOf(e->Cards[k]) == n) card = e->Cards[k];
        if (card) {
            AsioReleaseCardBuffers(e, card);
        } else {
            for (ULONG v = 0; v < kAsioMaxViews; ++v) {
                UnmapView(e->Views[n][v]);
                e->Views[n][v] = nullptr;
            }
        }
    }
    e->BuffersCreated = 0;
    DeviceMutexLock(FALSE);
}

ULONG AsioSetBufferSize(ASIO_ENGINE* e, ULONG size) {
    if (e->NumCards == 0 || size % 16 != 0) return 0;
    DeviceMutexLock(TRUE);
    // What the engine had goes first: a second creation counts its use once.
    AsioReleaseBuffers(e);
    ULONG minSize, maxSize, preferred, granularity;
    AsioBufferLimits(e, &minSize, &maxSize, &preferred, &granularity);
    bool ok = size >= minSize && size <= maxSize;
    const ULONG blocks = size * 2 / kFramesPerBlock;
    for (ULONG k = 0; ok && k < e->NumCards; ++k) {
        CARD_CONTEXT* card = e->Cards[k];
        if (card->DmaBlocks == blocks) continue;
        if (LoadWord(&card->DmaBlocksMapped) > 0 || !card->Settings) {
            ok = false;  // another client's buffers hold the card's length
            break;
        }
        TPciCfg cfg = card->Settings->PciCfg;
        cfg.DmaNumBlocks = blocks;
        ok = ChangeBlockCount(card, &cfg) && card->DmaBlocks == blocks;
    }
    for (ULONG k = 0; ok && k < e->NumCards; ++k) {
        CARD_CONTEXT* card = e->Cards[k];
        const ULONG n = NumberOf(card);
        if (n >= kAsioMaxCards) {
            ok = false;
            break;
        }
        for (ULONG v = 0; ok && v < card->DmaSlices && v < card->DmaBlocks && v < kAsioMaxViews; ++v) {
            e->Views[n][v] = MapToCallerRecord(card->DmaSliceBuffer[v], card->DmaSliceBytes, PAGE_READWRITE);
            ok = e->Views[n][v] != nullptr;
        }
        if (ok) {
            InterlockedIncrement(&card->DmaBlocksMapped);
            e->BufferUse[n] = 1;
        }
    }
    if (ok) {
        e->BuffersCreated = 1;
    } else {
        AsioReleaseBuffers(e);
    }
    DeviceMutexLock(FALSE);
    return ok ? 1 : 0;
}

ULONG64 AsioBufferAddress(ASIO_ENGINE* e, const ASIO_DEVICE_SLOT* slot, ULONG parity, ULONG half, PULONG* kernel) {
    *kernel = nullptr;
    CARD_CONTEXT* card = slot->Device->Card;
    CHANNEL_PAIR* pair = slot->Device->Pair;
    const ULONG n = NumberOf(card);
    const ULONG frame = pair->Counter ? pair->Counter->BufferLength : 0;
    if (n >= kAsioMaxCards || !pair->BufferStart || frame == 0) return 0;
    const ULONG block = BlockOf(card, pair->BufferStart);
    if (block >= kAsioMaxViews || !e->Views[n][block]) return 0;
    // Per channel: half 1 first, half 0 after it; the right channel follows
    // the left one's frame.
    const ULONG offset = (parity & 1) * frame + (half == 0 ? frame / 2 : 0);
    auto* address = const_cast<PULONG>(pair->BufferStart) + offset;
    *kernel = address;
    const auto* base = static_cast<const UCHAR*>(card->DmaSliceBuffer[block]);
    return reinterpret_cast<ULONG64>(e->Views[n][block]->UserAddress) +
           (reinterpret_cast<const UCHAR*>(address) - base);
}

// ---------------------------------------------------------------- start and stop
ULONG AsioStart(ASIO_ENGINE* e) {
    ASIO_CLIENT* c = e->Client;
    DeviceMutexLock(TRUE);
    // The engine's rate on every card's clock (whatever each takes).
    for (ULONG k = 0; e->Rate && k < e->NumCards; ++k) {
        CARD_CONTEXT* card = e->Cards[k];
        if (card->ClockNode && card->ClockNode->Current) SetSourceRate(card->ClockNode->Current, e->Rate);
    }
    KIRQL irql;
    KeAcquireSpinLock(&e->Lock, &irql);
    for (ULONG n = 0; n < kAsioMaxCards; ++n) e->Signalled[n] = e->Half[n] = 0;
    e->SignalCount = 0;
    KeReleaseSpinLock(&e->Lock, irql);
    // Another user's pairs run on a card: start on that card's next half 0.
    CARD_CONTEXT* running = nullptr;
    for (ULONG i = 0; i < c->NumStartPairs && !running; ++i) {
        CHANNEL_PAIR* pair = c->StartPairs[i];
        if (pair->Counter && pair->Counter->Running) running = CardOfPair(pair);
    }
    const ULONG n = NumberOf(running);
    if (running && n < kAsioMaxCards) {
        e->Paused = 1;
        InterlockedExchange(&e->Busy, 0);
        LARGE_INTEGER t0, now;
        KeQuerySystemTimePrecise(&t0);
        bool aligned = false;
        for (;;) {
            KeAcquireSpinLock(&e->Lock, &irql);
            if (e->Signalled[n]) {
                if (e->Half[n] == 0) {
                    aligned = true;
                } else {
                    // A half-1 signal re-arms the wait for the next one.
                    e->Signalled[n] = 0;
                    if (e->SignalCount) --e->SignalCount;
                }
            }
            KeReleaseSpinLock(&e->Lock, irql);
            KeQuerySystemTimePrecise(&now);
            if (aligned || now.QuadPart - t0.QuadPart >= kAlignWait) break;
            KeStallExecutionProcessor(20);
        }
        InterlockedExchange(&e->Busy, 1);
        KeAcquireSpinLock(&e->Lock, &irql);
        e->Paused = 0;
        for (ULONG k = 0; k < kAsioMaxCards; ++k) e->Signalled[k] = e->Half[k] = 0;
        e->SignalCount = 0;
        KeReleaseSpinLock(&e->Lock, irql);
        if (!aligned) {
            DeviceMutexLock(FALSE);
            return 258;
        }
    }
    // A card whose DMA starts now starts at its ring's first half.
    KeAcquireSpinLock(&e->Lock, &irql);
    for (ULONG k = 0; k < e->NumCards; ++k) {
        CARD_CONTEXT* card = e->Cards[k];
        if (card != running && NumberOf(card) < kAsioMaxCards && !(card->PairCounter && card->PairCounter->Running))
            e->DmaHalf[NumberOf(card)] = 1;
    }
    KeReleaseSpinLock(&e->Lock, irql);
    for (ULONG i = 0; i < c->NumStartPairs; ++i) AcquireCounter(c->StartPairs[i]);
    KeAcquireSpinLock(&e->Lock, &irql);
    c->SwitchTime = c->StartTime = NowNs();
    KeReleaseSpinLock(&e->Lock, irql);
    // The sync bus's master first: a card on the bus's clock starts in the
    // master's block phase, which a master that has not started lacks.
    for (const bool masters : {true, false})
        for (ULONG i = 0; i < c->NumStartPairs; ++i) {
            CARD_CONTEXT* card = CardOfPair(c->StartPairs[i]);
            if ((card && card->SyncBusMaster) == masters) StartPair(c->StartPairs[i]);
        }
    KeAcquireSpinLock(&e->Lock, &irql);
    c->Started = 0;
    c->Running = 1;
    AsioSendBufferSwitch(c, 0);
    c->Started = 1;
    KeReleaseSpinLock(&e->Lock, irql);
    DeviceMutexLock(FALSE);
    InterlockedExchange(&e->Busy, 0);
    return 0;
}

void AsioStop(ASIO_ENGINE* e) {
    ASIO_CLIENT* c = e->Client;
    KIRQL irql;
    KeAcquireSpinLock(&e->Lock, &irql);
    InterlockedExchange(&e->Busy, 1);
    c->Running = 0;
    KeReleaseSpinLock(&e->Lock, irql);
    DeviceMutexLock(TRUE);
    for (ULONG i = 0; i < c->NumStartPairs; ++i) {
        ReleaseCounter(c->StartPairs[i]);
        StopPair(c->StartPairs[i]);
    }
    DeviceMutexLock(FALSE);
    if (c->InitThread) KeSetPriorityThread(c->InitThread, 8);
}

// ---------------------------------------------------------------- input monitor
void AsioInputMonitor(ASIO_ENGINE* e, const ASIO_DEVICE_SLOT* input, ULONG inputParity,
                      const ASIO_DEVICE_SLOT* output, ULONG outputParity, ULONG gain, bool on) {
    CHANNEL_PAIR* pair = output->Device->Pair;
    if (pair->Direction != PAIR_OUTPUT) return;  // routes are written to output pairs only
    const ULONG ch = outputParity & 1;
    const ULONG bit = ch ? SLOT_MONITOR_ODD : SLOT_MONITOR_ON;
    const ULONG channel = output->Device->FirstChannel + ch;
    auto* slot = const_cast<ASIO_DEVICE_SLOT*>(output);
    DeviceMutexLock(TRUE);
    if (on) {
        SetRoute1(pair, ch, {RM_REC_DMA_NOW, static_cast<LONG>(input->Device->Pair->FirstChannel + (inputParity & 1))});
        if (!(slot->Flags & bit)) {
            if (channel < kAsioMaxChannels) e->MonitorSaved[channel] = pair->Volume[ch];
            SetOutputVolume(pair, ch, (gain < 0x20000000 ? gain : 0x20000000) >> 14);
            slot->Flags |= bit;
        }
    } else {
        SetRoute1(pair, ch, {RM_PLAY_DMA, pair->Route[ch].Input});
        if (slot->Flags & bit) {
            if (channel < kAsioMaxChannels) SetOutputVolume(pair, ch, e->MonitorSaved[channel]);
            slot->Flags &= ~bit;
        }
    }
    DeviceMutexLock(FALSE);
}
