// The clock settings, the start's and the restore's clock steps, the rate
// limits and the clock-state reply.
#include <cstring>

#include "clock/clock_internal.h"
#include "core/registers.h"
#include "kservice/sync.h"
#include "tavrinzx8/card_registers.h"

using namespace zx8reg;

namespace {

void WriteWordClockRegister(CARD_CONTEXT* c) {
    const CLOCK_SOURCE* wc = c->NumClockSources > CLOCK_WORD ? c->ClockSources[CLOCK_WORD] : nullptr;
    const ULONG term = wc && wc->WcTerm ? 0x80000000u : 0;
    WriteRegister(c, kWordClock, term | (static_cast<ULONG>(c->WcOutMode) & 7));
}

void WriteSyncMaster(CARD_CONTEXT* c) {
    WriteRegisterBits(c, REG_SYNC_BUS, kSyncMaster, c->SyncBusMaster ? kSyncMaster : 0);
}

}  // namespace

void SetWordClockCodes(CLOCK_SOURCE* s) {
    // Select codes of WcMode 1..7; 0 selects nothing.
    static constexpr ULONG kSelect[8] = {0, 14, 13, 12, 8, 9, 10, 11};
    const ULONG mode = s->WcMode < 8 ? static_cast<ULONG>(s->WcMode) : 0;
    s->SelectBits = kSelect[mode];
    s->MeasureCode = mode ? 3 : 0;
    s->MeasureStyle = mode >= 4 ? MEASURE_STYLE_B : MEASURE_STYLE_A;
}

void ComputeRateLimits(CARD_CONTEXT* c) {
    for (ULONG i = 0; i < c->NumClockSources; ++i) {
        CLOCK_SOURCE* s = c->ClockSources[i];
        const CLOCK_LIMIT_KIND kind = i == CLOCK_INTERNAL ? LIMITS_INTERNAL : i < CLOCK_AES_FIRST ? LIMITS_EXTERNAL : LIMITS_AES;
        ULONG min = s->RateMin, max = s->RateMax;
        if (!ClockRateLimits(c->ClockMode, kind, &min, &max) && !max) {
            // AES receivers that never had limits take those of 192 kHz.
            ClockRateLimits(_cm192, kind, &min, &max);
        }
        if (kind == LIMITS_INTERNAL) NarrowRateLimits(c->RestrictedRateMin, c->RestrictedRateMax, &min, &max);
        s->RateMin = min;
        s->RateMax = max;
        s->RateDefault = 44100;
    }
}

void SetCounterMode(CARD_CONTEXT* c, TStartStopMode mode) {
    PAIR_COUNTER* counter = c ? c->PairCounter : nullptr;
    if (!counter) return;
    counter->StartStopMode = mode;
    counter->SyncStart = mode == _SyncBus;
    if (c->Regs[kRun].Address) WriteRegisterBits(c, kRun, kRunSyncStart, counter->SyncStart ? kRunSyncStart : 0);
}

void ApplyClockSettings(CARD_CONTEXT* c, const TCardConfig* block) {
    if (!c || !block || !c->ClockNode || !c->NumClockSources) return;
    ClockLock lock(c);
    CLOCK_NODE* node = c->ClockNode;
    WriteRegister(c, kSyncBusClock, block->SyncBusClock);
    c->SyncBusMaster = block->SyncBusMaster != 0;
    WriteSyncMaster(c);
    for (ULONG i = 0; i < c->NumClockSources; ++i) {
        CLOCK_SOURCE* s = c->ClockSources[i];
        const ULONG variant = block->ClkSrcCfg[i].Synced ? 1 : 0;
        if (variant != s->Variant) s->VariantChanged = TRUE;
        s->Variant = variant;
    }
    c->ClockMode = block->ClockMode;
    c->RestrictedRateMin = block->RestrictedRateMin;
    c->RestrictedRateMax = block->RestrictedRateMax;
    c->DefaultRate = block->DefaultRate;
    c->KeepLastRate = block->KeepLastRate != 0;
    c->AllowRateConflict = block->AllowRateConflict != 0;
    ComputeRateLimits(c);
    WriteWordClockRegister(c);
    if (c->NumClockSources > CLOCK_WORD) SetWordClockCodes(c->ClockSources[CLOCK_WORD]);
    SetCounterMode(c, block->CounterCfg[0].StartStopMode);
    if (c->NumWindows == 1 && block->PCIeBufSize) WriteRegisterBits(c, REG_PCIE_SLICE, 3, block->PCIeBufSize & 3);
    const TClkNodeCfg& cfg = block->ClkNodeCfg[0];
    const BOOLEAN modeChanged = cfg.ClockSwitchMode != node->SwitchMode;
    node->SwitchMode = cfg.ClockSwitchMode;
    const BOOLEAN prefValid = cfg.idPrefCsrc >= 0 && static_cast<ULONG>(cfg.idPrefCsrc) < c->NumClockSources;
    if ((modeChanged || cfg.ClockSwitchMode == _csmNoAuto) && prefValid) node->idPrefCsrc = cfg.idPrefCsrc;
    // Until the start's clock step the node stays on the internal source and
    // nothing reaches the mode bits, the rate or the converters.
    if (!c->ClockStarted) return;
    // Without automatic switching the preferred source is the one the card
    // runs on.
    if (cfg.ClockSwitchMode == _csmNoAuto && prefValid)
        SwitchClockSource(node, c->ClockSources[cfg.idPrefCsrc], TRUE);
    if (c->SyncBusMaster && node->Current->Index == CLOCK_SYNC_BUS)
        SwitchClockSource(node, c->ClockSources[CLOCK_INTERNAL], FALSE);
    CLOCK_SOURCE* current = node->Current;
    // The mode bits of a fixed mode, or the automatic mode for the rate.
    SetClockMode(c, c->ClockMode, EffectiveRate(current));
    if (!current->External && ((!c->HwStarted) || (!c->KeepLastRate && current->Users == 0)) && c->DefaultRate)
        SetSourceRate(current, c->DefaultRate);
}

void StartCardClock(CARD_CONTEXT* c) {
    if (!c || !c->ClockNode || !c->NumClockSources) return;
    ClockLock lock(c);
    CLOCK_NODE* node = c->ClockNode;
    CLOCK_SOURCE* internal = c->ClockSources[CLOCK_INTERNAL];
    c->ClockStarted = FALSE;
    c->RateInForce = 0;
    c->MeasureRunning = FALSE;
    c->MeasureSource = 0;
    SwitchClockSource(node, internal, FALSE);
    WriteRegisterBits(c, kControl, kControlModeMask, ModeBitsOf(_cm48));
    SelectClockSource(node, internal);
    c->ClockStarted = TRUE;
    internal->SetRateValue = 0;
    SetSourceRate(internal, 44100);
    WriteRateRange(c, 44100);
}

void RestoreClockHardware(CARD_CONTEXT* c) {
    if (!c || !c->ClockNode || !c->NumClockSources) return;
    ClockLock lock(c);
    CLOCK_NODE* node = c->ClockNode;
    ComputeRateLimits(c);
    WriteWordClockRegister(c);
    WriteSyncMaster(c);
    if (c->PairCounter) SetCounterMode(c, c->PairCounter->StartStopMode);
    WriteRegisterBits(c, kControl, kControlModeMask, RegisterShadow(c, kControl) & kControlModeMask);
    for (ULONG i = 0; i < c->NumClockSources; ++i) {
        CLOCK_SOURCE* s = c->ClockSources[i];
        if (s->Index == CLOCK_INTERNAL && s->SetRate) s->SetRate(s, 0);
        if (s->External) {
            ResetLockDebounce(s);
            if (s->LockMask)
                WriteRegisterBits(c, kLock, s->LockMask, s->LockState == 2 ? 0 : s->LockMask);
        }
    }
    c->MeasureRunning = FALSE;
    SelectClockSource(node, node->Current);
    WriteRateRange(c, EffectiveRate(node->Current));
}

void GetClockStates(CARD_CONTEXT* c, TClkSrcStates* reply) {
    std::memset(reply, 0, sizeof *reply);
    if (!c->ClockNode) return;
    ClockLock lock(c);
    reply->Cm = ModeFromBits(RegisterShadow(c, kControl));
    reply->Current = c->ClockNode->Current->Index;
    reply->SyncBusMaster = c->SyncBusMaster ? 1 : 0;
    reply->NumClockSources = c->NumClockSources;
    const FUNCTION_BLOCK* aes = c->Blocks[BLOCK_AES];
    const ULONG signal = c->NumClockSources > CLOCK_AES_FIRST ? ReadRegister(c, REG_AES_RX_STATUS) : 0;
    for (ULONG i = 0; i < c->NumClockSources; ++i) {
        CLOCK_SOURCE* s = c->ClockSources[i];
        TClkSrcState& out = reply->States[i];
        out.Locked = s->LockState == 2 ? 1 : 0;
        out.Rate = EffectiveRate(s);
        out.Requested = s->RequestedRate;
        if (i == CLOCK_WORD) {
            s->Status[2] = s->WcTerm ? 1 : 0;
            s->Status[3] = s->WcMode;
        }
        if (i >= CLOCK_AES_FIRST) {
            const ULONG port = i - CLOCK_AES_FIRST;
            const BOOLEAN exists = aes && port < aes->NumAesPorts;
            s->Status[4] = exists ? 1 : 0;
            s->Status[6] = exists && (signal & (1u << port)) ? 1 : 0;
        }
        std::memcpy(out.Status, s->Status, sizeof out.Status);
        s->Status[1] = 1;
    }
}
