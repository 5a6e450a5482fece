// The clock node: source selection, modes, rates and their propagation,
// switching, lock handling and the claims of channel pairs and routes.
#include "clock/clock_internal.h"
#include "clock/dsp_image.h"
#include "core/driver_global.h"
#include "core/registers.h"
#include "hardware/hardware.h"
#include "product/product.h"
#include "requests/notify.h"
#include "tavrinzx8/card_registers.h"
#include "tavrinzx8/coreif.h"

using namespace zx8reg;

namespace {

CLOCK_SOURCE* InternalSource(CARD_CONTEXT* c) { return c->ClockSources[CLOCK_INTERNAL]; }

void Notify(CARD_CONTEXT* c, ULONG code, ULONG value) {
    if (c->Instance) NotifyUserMode(c->Instance, code, value);
}

// The ASIO engines that use the card learn of a rate or lock change here.
void TellAsioEngines(CLOCK_SOURCE* s, ULONG kind, ULONG value) { CallAsioClockEvent(s, kind, value); }
// The channel pairs fed by the node, before and after a switch.
void TellPairs(CLOCK_NODE*, BOOLEAN /*after*/) {}

BOOLEAN CounterRuns(const CLOCK_NODE* node) { return node->Counter && node->Counter->Running; }

BOOLEAN Named(const CHANNEL_PAIR* pair) { return pair && pair->WishedClockSource != kNoClockSource; }

CLOCK_SOURCE* SourceAt(CARD_CONTEXT* c, LONG index) {
    return index >= 0 && static_cast<ULONG>(index) < c->NumClockSources ? c->ClockSources[index] : nullptr;
}

CLOCK_SOURCE* Preferred(CLOCK_NODE* node) {
    CLOCK_SOURCE* s = SourceAt(node->Card, node->idPrefCsrc);
    return s ? s : node->Current;
}

// The source a user wants (rate: the one it brings, 0 none).
CLOCK_SOURCE* WantedSource(CLOCK_NODE* node, const CHANNEL_PAIR* pair, ULONG rate) {
    CARD_CONTEXT* c = node->Card;
    CLOCK_SOURCE* named = nullptr;
    if (node->SwitchMode != _csmNoAuto && Named(pair)) named = SourceAt(c, pair->WishedClockSource);
    if (named && named->Index == CLOCK_SYNC_BUS && c->SyncBusMaster) named = nullptr;
    if (!named && node->SwitchMode == _csmAutoStrict) named = Preferred(node);
    if (named) return named;
    CLOCK_SOURCE* current = node->Current;
    CLOCK_SOURCE* preferred = Preferred(node);
    if (node->SwitchMode != _csmNoAuto && current != preferred && node->NamingUsers == 0 &&
        node->NamingRouteClaims == 0 && !CounterRuns(node) && rate && rate != EffectiveRate(current))
        return preferred;
    return current;
}

void ReturnToDefault(CLOCK_SOURCE* s) {
    if (!s->Card->KeepLastRate && s->Card->DefaultRate) SetSourceRate(s, s->Card->DefaultRate);
}

void WriteBaseRate(CARD_CONTEXT* c, const CLOCK_SOURCE* s) {
    if (c->NumWindows != 2 || !c->Window[1]) return;
    ULONG bits = 0;
    if (!s->External && s->SetRateValue) {
        if (s->SetRateValue % 44100 == 0)
            bits = 1;
        else if (s->SetRateValue % 48000 == 0)
            bits = 3;
    }
    volatile ULONG* word = c->Window[1] + kBaseRateOffsetW1 / 4;
    WriteCardWord(word, (ReadCardWord(word) & ~3u) | bits);
}

// The internal source's set-rate routine.
LONG ProgramInternalRate(CLOCK_SOURCE* s, ULONG rate) {
    CARD_CONTEXT* c = s->Card;
    const BOOLEAN again = rate == 0;
    if (again) rate = s->SetRateValue;
    if (!rate) return 1;
    if (!again && rate == s->SetRateValue) return 1;
    s->SetRateValue = rate;
    WriteRegister(c, kInternalRate, InternalRateWord(rate));
    if (c->ClockNode && c->ClockNode->Current == s) WriteBaseRate(c, s);
    return 1;
}

}  // namespace

// ---------------------------------------------------------------- rates and modes

ULONG EffectiveRate(const CLOCK_SOURCE* s) {
    if (!s) return 0;
    if (!s->External && s->MeasuredRate == 0) return s->SetRateValue;
    return s->External ? s->MeasuredRate : s->RequestedRate;
}

ULONG SyncOutputRegister(const CARD_CONTEXT* c) {
    return (c->ProductInfo.HwFlags & (HWF_ZX8 | HWF_PEXIL_B)) ? REG_SYNC_BUS : REG_CLOCK_SELECT;
}

void SelectClockSource(CLOCK_NODE* node, CLOCK_SOURCE* s) {
    CARD_CONTEXT* c = node->Card;
    const ULONG shadow = RegisterShadow(c, node->SelectorRegister);
    WriteRegister(c, node->SelectorRegister, (shadow & ~node->SelectorMask) | (s->SelectBits & node->SelectorMask));
    WriteBaseRate(c, s);
}

void SelectClockSourceLocked(CLOCK_NODE* node, CLOCK_SOURCE* s) {
    ClockLock lock(node->Card);
    SelectClockSource(node, s);
}

BOOLEAN SetClockMode(CARD_CONTEXT* c, TClockMode mode, ULONG rate) {
    // An automatic mode is resolved from the rate before any bit is written:
    // the converters never pass through the 384 kHz range on the way.
    TClockMode fixed = mode;
    if (mode == _cm192max || mode == _cm96max || mode == _cm384max) fixed = AutoClockMode(mode, rate);
    if (fixed != _cm192 && fixed != _cm96 && fixed != _cm48 && fixed != _cm384) return FALSE;
    const ULONG bits = ModeBitsOf(fixed);
    const ULONG before = RegisterShadow(c, kControl) & kControlModeMask;
    WriteRegisterBits(c, kControl, kControlModeMask, bits);
    if (before == bits) return FALSE;
    WriteRateRange(c, rate);
    if (c->ConvertersReady) SetConverterSpeed(c, ModeFromBits(bits), rate);
    Notify(c, NTFY_CLOCK_MODE, ModeFromBits(bits));
    return TRUE;
}

void SetConverterSpeedInForce(CARD_CONTEXT* c) {
    if (!c || !c->ClockNode) return;
    ClockLock lock(c);
    if (c->ConvertersReady && c->RateInForce)
        SetConverterSpeed(c, ModeFromBits(RegisterShadow(c, kControl)), c->RateInForce);
}

void WriteRateRange(CARD_CONTEXT* c, ULONG rate) {
    ULONG code = 0;
    if (RateRangeCode(RegisterShadow(c, kControl) & kControlModeMask, rate, c->NumWindows, &code))
        WriteRegisterBits(c, kRateRange, 7, code);
}

LONG SetSourceRate(CLOCK_SOURCE* s, ULONG rate) {
    if (!s) return -62;
    if (rate) s->RequestedRate = rate;
    if (s->Index == CLOCK_INTERNAL) {
        if (!s->SetRate) s->SetRate = ProgramInternalRate;
        s->SetRate(s, rate);
    }
    ClockRateChanged(s);
    return 1;
}

void ClockRateChanged(CLOCK_SOURCE* s) {
    CARD_CONTEXT* c = s->Card;
    TellAsioEngines(s, 0, EffectiveRate(s));
    CLOCK_NODE* node = c->ClockNode;
    if (!node || node->Current != s || !c->ClockStarted) return;
    const ULONG rate = EffectiveRate(s);
    if (!rate || rate == c->RateInForce) return;
    c->RateInForce = rate;
    const BOOLEAN automatic = c->ClockMode == _cm192max || c->ClockMode == _cm96max || c->ClockMode == _cm384max;
    if ((!automatic || !SetClockMode(c, c->ClockMode, rate)) && c->ConvertersReady)
        SetConverterSpeed(c, ModeFromBits(RegisterShadow(c, kControl)), rate);
    WriteRateRange(c, rate);
    Notify(c, NTFY_SAMPLE_RATE, rate);
    if (!c->RateSetUp) {
        c->RateSetUp = TRUE;
        LoadDspImage(c);
    }
}

// ---------------------------------------------------------------- switching, lock

void ResetLockDebounce(CLOCK_SOURCE* s) {
    s->LockDebounce = 0;
    s->PrevRawLock = 0;
    s->LastRounded = 0;
    s->Countdown = 0;
}

void SwitchClockSource(CLOCK_NODE* node, CLOCK_SOURCE* s, BOOLEAN bySettings) {
    CARD_CONTEXT* c = node->Card;
    if (bySettings) node->idPrefCsrc = static_cast<LONG>(s->Index);
    CLOCK_SOURCE* old = node->Current;
    if (old == s) return;
    TellPairs(node, FALSE);
    s->Users += old->Users;
    const BOOLEAN hadUsers = old->Users != 0;
    old->Users = 0;
    old->AttachedNode = nullptr;
    s->AttachedNode = node;
    node->Current = s;
    if (s->Index != CLOCK_SYNC_BUS) WriteRegisterBits(c, SyncOutputRegister(c), kSyncOutput, 0);
    SelectClockSource(node, s);
    if (c->SyncBusMaster) WriteRegister(c, kSyncBusClock, s->Index);
    if (s->External) ResetLockDebounce(s);
    if (hadUsers) ReturnToDefault(old);
    ClockRateChanged(s);
    TellPairs(node, TRUE);
}

void ClockLockChanged(CLOCK_SOURCE* s) {
    CARD_CONTEXT* c = s->Card;
    const BOOLEAN locked = s->LockState == 2;
    if (s->LockMask) WriteRegisterBits(c, kLock, s->LockMask, locked ? 0 : s->LockMask);
    TellAsioEngines(s, 1, s->LockState);
    CLOCK_NODE* node = c->ClockNode;
    if (!node || !s->External) return;
    if (!locked) {
        if (node->Current != s) return;
        // The internal source takes over at the rate the card ran at.
        CLOCK_SOURCE* internal = InternalSource(c);
        if (s->Users && c->RateInForce) SetSourceRate(internal, c->RateInForce);
        SwitchClockSource(node, internal, FALSE);
        return;
    }
    if (node->Current == s) {
        SelectClockSource(node, s);
        ClockRateChanged(s);
    } else if (static_cast<LONG>(s->Index) == node->idPrefCsrc && node->Current == InternalSource(c) &&
               node->NamingUsers == 0 && node->NamingRouteClaims == 0 && !CounterRuns(node)) {
        // The preferred source came back.
        SwitchClockSource(node, s, FALSE);
    }
}

// ---------------------------------------------------------------- claims

LONG ClaimClock(CLOCK_NODE* node, CHANNEL_PAIR* pair, PULONG rate) {
    if (!node || !rate) return -62;
    CARD_CONTEXT* c = node->Card;
    ClockLock lock(c);
    CLOCK_SOURCE* wanted = WantedSource(node, pair, *rate);
    if (node->SwitchMode == _csmAutoStrict && wanted != Preferred(node)) return -62;
    if (wanted != node->Current) {
        if (node->NamingUsers) return -62;
        if (node->Users && *rate && *rate != node->Current->RequestedRate) {
            *rate = node->Current->RequestedRate;
            return -51;
        }
        if (CounterRuns(node)) return -62;
    }
    const ULONG inForce = EffectiveRate(wanted);
    if (wanted->Users == 0 && !(wanted->External && wanted->MeasuredRate)) {
        if (*rate && *rate != wanted->RequestedRate) SetSourceRate(wanted, *rate);
    } else if (*rate && *rate != inForce) {
        // A later user, or an external source that runs at its input's rate.
        *rate = inForce;
        return -51;
    }
    if (wanted != node->Current) SwitchClockSource(node, wanted, FALSE);
    ++wanted->Users;
    ++node->Users;
    if (Named(pair)) ++node->NamingUsers;
    node->Free = FALSE;
    return 1;
}

void ReleaseClock(CLOCK_NODE* node, CHANNEL_PAIR* pair) {
    if (!node) return;
    ClockLock lock(node->Card);
    if (!node->Users) return;
    CLOCK_SOURCE* s = node->Current;
    --node->Users;
    if (Named(pair) && node->NamingUsers) --node->NamingUsers;
    if (s->Users && --s->Users == 0) ReturnToDefault(s);
    if (!node->Users && !node->NamingRouteClaims) node->Free = TRUE;
}

LONG ClaimRouteClock(CHANNEL_PAIR* pair) {
    if (!pair || !pair->Block || !pair->Block->Card) return -62;
    CLOCK_NODE* node = pair->Block->Card->ClockNode;
    if (!node) return -62;
    ClockLock lock(node->Card);
    CLOCK_SOURCE* wanted = WantedSource(node, pair, 0);
    if (node->SwitchMode == _csmAutoStrict && wanted != Preferred(node)) return -62;
    if (wanted != node->Current) {
        if (node->Users || node->NamingRouteClaims) return -62;
        SwitchClockSource(node, wanted, FALSE);
    }
    ++node->RouteClaims;
    if (Named(pair)) {
        ++node->NamingRouteClaims;
        node->Free = FALSE;
    }
    return 1;
}

void ReleaseRouteClock(CHANNEL_PAIR* pair) {
    if (!pair || !pair->Block || !pair->Block->Card) return;
    CLOCK_NODE* node = pair->Block->Card->ClockNode;
    if (!node) return;
    ClockLock lock(node->Card);
    if (!node->RouteClaims) return;
    --node->RouteClaims;
    if (Named(pair) && node->NamingRouteClaims) --node->NamingRouteClaims;
    if (!node->Users && !node->NamingRouteClaims) node->Free = TRUE;
}
