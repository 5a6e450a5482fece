// The engine's channel set, clock setups, rates, latencies, channel states
// and clock events.
//
// Locks: the engine mutex guards the channel set, the setups and the rate;
// the status mutex guards the status buffer and the fill's view of the
// cards and pairs. The clock side's engine list has a mutex for the refill
// walk (PASSIVE_LEVEL, on the card's worker) and a spin lock for the rate
// walk (any IRQL up to DISPATCH_LEVEL); both are held to change the list.
// Nothing here calls into the clock layer while holding the list mutex or a
// status mutex: the clock layer raises its events under the card's clock
// mutex, and a lock event takes the list mutex and the status mutexes
// after it.
#include "asio/asio_clocks.h"

#include <cstring>

#include "clock/clock.h"
#include "dma/dma.h"
#include <wdm.h>
#include "kservice/memory.h"
#include "kservice/sync.h"
#include "pair/pair.h"
#include "worker/worker.h"

namespace {

constexpr UCHAR kOfferedWithAnyPairs = 254;
constexpr UCHAR kNeverOffered = 255;

struct CLOCK_SIDE {
    KMUTEX ListMutex;
    KSPIN_LOCK ListLock;
    LIST_ENTRY Engines;
    volatile LONG SetupClaims[kAsioMaxCards];   // by card number
    ASIO_ENGINE* CounterOwner[kAsioMaxCards];  // by card number: the engine that set the counter to mode 1
};
CLOCK_SIDE g_Side;

ULONG NumberOf(const CARD_CONTEXT* c) {
    return c && c->CardNumber >= 0 && static_cast<ULONG>(c->CardNumber) < kAsioMaxCards
               ? static_cast<ULONG>(c->CardNumber)
               : kAsioMaxCards;
}

bool InEngine(const ASIO_ENGINE* e, const CARD_CONTEXT* c) {
    for (ULONG k = 0; k < e->NumCards; ++k)
        if (e->Cards[k] == c) return true;
    return false;
}

CARD_CONTEXT* CardOfPair(const CHANNEL_PAIR* p) { return p && p->Block ? p->Block->Card : nullptr; }

bool Selected(const ASIO_ENGINE* e, const CHANNEL_PAIR* p) {
    for (ULONG i = 0; i < e->NumPairs; ++i)
        if (e->Pairs[i] == p) return true;
    return false;
}

// A pair of the card is open by another user (another engine, a Windows
// audio stream).
bool UsedByOthers(const ASIO_ENGINE* e, const CARD_CONTEXT* card) {
    for (ULONG b = 0; card && b < kNumIoBlocks; ++b) {
        const FUNCTION_BLOCK* block = card->Blocks[b];
        if (!block) continue;
        for (ULONG i = 0; i < block->NumInputPairs + block->NumOutputPairs; ++i) {
            const CHANNEL_PAIR* p =
                i < block->NumInputPairs ? block->InputPairs[i] : block->OutputPairs[i - block->NumInputPairs];
            if (p->Open && !(p->AsioOwned && Selected(e, p))) return true;
        }
    }
    return false;
}

// The engine's copy of a card's settings (made from the live block when
// the card came after the engine).
TCardConfig* CopyOf(ASIO_ENGINE* e, CARD_CONTEXT* c) {
    const ULONG n = NumberOf(c);
    if (n >= kAsioMaxCards || !c->Settings) return nullptr;
    if (!e->Copies[n]) {
        auto* copy = static_cast<TCardConfig*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(TCardConfig), TAG_UNI));
        if (!copy) return nullptr;
        std::memcpy(copy, c->Settings, sizeof *copy);
        e->Copies[n] = copy;
    }
    return e->Copies[n];
}

void Refresh(ASIO_ENGINE* e, CARD_CONTEXT* c) {
    if (TCardConfig* copy = CopyOf(e, c)) std::memcpy(copy, c->Settings, sizeof *copy);
}

ULONG PairsOfAllCards() {
    ULONG inputs = 0, outputs = 0;
    AsioCountPairs(&inputs, &outputs);
    return inputs + outputs;
}

CLOCK_SOURCE* CurrentClock(const CARD_CONTEXT* c) { return c && c->ClockNode ? c->ClockNode->Current : nullptr; }

// Current's source; for entry 0 the clock the selected pairs' cards run on
// (the first of configuration value 0, else the first).
CLOCK_SOURCE* MasterOf(const ASIO_ENGINE* e) {
    if (e->Setups && e->CurrentSetup != kPresentClockSetup && e->CurrentSetup < e->NumClockSetups)
        return e->Setups[e->CurrentSetup].Source;
    CLOCK_SOURCE* first = nullptr;
    for (ULONG i = 0; i < e->NumPairs; ++i) {
        CLOCK_SOURCE* s = CurrentClock(CardOfPair(e->Pairs[i]));
        if (!s) continue;
        if (s->Variant == 0) return s;
        if (!first) first = s;
    }
    return first;
}

void PublishMaster(ASIO_ENGINE* e) {
    CLOCK_SOURCE* master = MasterOf(e);
    KIRQL irql;
    KeAcquireSpinLock(&g_Side.ListLock, &irql);
    e->Master = master;
    KeReleaseSpinLock(&g_Side.ListLock, irql);
}

void SetClockRate(CLOCK_SOURCE* s, ULONG rate) {
    if (!s || !rate) return;
    CARD_CONTEXT* c = s->Card;
    if (c->ClockMutex) WaitMutex(c->ClockMutex);
    SetSourceRate(s, rate);
    if (c->ClockMutex) KeReleaseMutex(c->ClockMutex, FALSE);
}

// ---------------------------------------------------------------- the setup list
void NarrowName(const WCHAR* from, char* to, ULONG room) {
    ULONG n = 0;
    for (; from && from[n] && n + 1 < room; ++n) to[n] = from[n] < 0x80 ? static_cast<char>(from[n]) : '?';
    to[n] = 0;
}

void NameSetup(const CLOCK_SOURCE* s, ULONG variant, char* name) {
    std::memset(name, 0, kClockNameBytes);
    ULONG at = 0;
    const ULONG card = NumberOf(s->Card);
    if (variant == 1 && CardContextCount() > 1 && s->Index != CLOCK_SYNC_BUS && card < 4) {
        const char prefix[] = {'C', 'a', 'r', 'd', ' ', static_cast<char>('1' + card), ' '};
        std::memcpy(name, prefix, sizeof prefix);
        at = sizeof prefix;
    }
    NarrowName(s->Name[variant], name + at, kClockNameBytes - at);
}

bool Offered(const ASIO_ENGINE* e, const CLOCK_SOURCE* s, ULONG variant) {
    if (variant == 0 && e->HasVariant0Setup) return false;
    if (s->Index == CLOCK_SYNC_BUS && e->HasSyncBusSetup) return false;
    const UCHAR restriction = s->Restriction[variant];
    if (restriction == kNeverOffered) return false;
    if (restriction != kOfferedWithAnyPairs)
        for (ULONG i = 0; i < e->NumPairs; ++i)
            if (e->Pairs[i]->Block && e->Pairs[i]->Block->Index == restriction) return false;
    return true;
}

void AddSource(ASIO_ENGINE* e, CLOCK_SOURCE* s) {
    const ULONG present = s->Variant ? 1 : 0;
    const ULONG variants[2] = {present, 1 - present};
    for (ULONG v = 0; v < (s->TwoVariants ? 2u : 1u); ++v) {
        if (e->NumClockSetups >= kMaxClockSetups || !Offered(e, s, variants[v])) continue;
        ASIO_CLOCK_SETUP* setup = &e->Setups[e->NumClockSetups];
        setup->Index = e->NumClockSetups++;
        setup->Source = s;
        setup->Variant = variants[v];
        NameSetup(s, variants[v], setup->Name);
        if (variants[v] == 0) e->HasVariant0Setup = 1;
        if (s->Index == CLOCK_SYNC_BUS) e->HasSyncBusSetup = 1;
    }
}

bool BuildSetups(ASIO_ENGINE* e) {
    if (e->Setups) ExFreePoolWithTag(e->Setups, TAG_UNI);
    e->Setups = nullptr;
    e->NumClockSetups = 0;
    e->CurrentSetup = kPresentClockSetup;
    e->HasVariant0Setup = e->HasSyncBusSetup = 0;
    auto* setups = static_cast<ASIO_CLOCK_SETUP*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ASIO_CLOCK_SETUP) * kMaxClockSetups, TAG_UNI));
    if (!setups) return false;
    std::memset(setups, 0, sizeof(ASIO_CLOCK_SETUP) * kMaxClockSetups);
    std::strncpy(setups[0].Name, "Present Clock Setup", kClockNameBytes - 1);
    e->Setups = setups;
    e->NumClockSetups = 1;
    CARD_CONTEXT* first = e->NumCards ? e->Cards[0] : FirstCardContext();
    if (first)
        for (ULONG i = 0; i < 2 && i < first->NumClockSources; ++i) AddSource(e, first->ClockSources[i]);
    for (CARD_CONTEXT* c = FirstCardContext(); c; c = c->Next)
        for (ULONG i = 0; i < c->NumClockSources; ++i)
            if (!c->ClockSources[i]->Excluded) AddSource(e, c->ClockSources[i]);
    return true;
}

// ---------------------------------------------------------------- applying a setup
void RaiseClaim(ASIO_ENGINE* e, CARD_CONTEXT* c) {
    const ULONG n = NumberOf(c);
    if (n >= kAsioMaxCards || (e->ClaimedCards & (1u << n))) return;
    e->ClaimedCards |= 1u << n;
    InterlockedIncrement(&g_Side.SetupClaims[n]);
}

void LowerClaims(ASIO_ENGINE* e) {
    for (ULONG n = 0; n < kAsioMaxCards; ++n)
        if ((e->ClaimedCards & (1u << n)) && InterlockedDecrement(&g_Side.SetupClaims[n]) < 0)
            InterlockedExchange(&g_Side.SetupClaims[n], 0);
    e->ClaimedCards = 0;
}

// Setup i to the copies and, when the claim step asks, the listed cards'
// clock parts from them. 1 or -62; *applied tells whether the clock parts
// were applied.
LONG ApplySetup(ASIO_ENGINE* e, ULONG i, bool selecting, bool* applied) {
    *applied = false;
    if (!e->Setups || i >= e->NumClockSetups) return -62;
    CARD_CONTEXT* listed[kAsioMaxCards] = {};
    ULONG numListed = 0;
    const bool hadClaim = e->SetupClaim != 0;
    CLOCK_SOURCE* before = MasterOf(e);
    if (i == kPresentClockSetup) {
        if (hadClaim) LowerClaims(e);
        for (ULONG k = 0; k < e->NumCards; ++k) Refresh(e, e->Cards[k]);
        CARD_CONTEXT* previous = e->AppliedSource ? e->AppliedSource->Card : nullptr;
        if (previous && !InEngine(e, previous) && CardContextByNumber(previous->CardNumber) == previous) {
            Refresh(e, previous);
            listed[numListed++] = previous;
        }
        e->AppliedSource = nullptr;
    } else {
        const ASIO_CLOCK_SETUP& setup = e->Setups[i];
        CLOCK_SOURCE* s = setup.Source;
        CARD_CONTEXT* home = s->Card;
        TCardConfig* homeCopy = CopyOf(e, home);
        if (!homeCopy || s->Index >= kMaxClockSources) return -62;
        for (ULONG k = 0; k < e->NumCards; ++k)
            if (!CopyOf(e, e->Cards[k])) return -62;
        for (ULONG k = 0; k < e->NumCards; ++k) RaiseClaim(e, e->Cards[k]);
        homeCopy->ClkSrcCfg[s->Index].Synced = setup.Variant ? 1 : 0;
        if (s->Index == CLOCK_SYNC_BUS) {
            for (ULONG k = 0; k < e->NumCards; ++k) CopyOf(e, e->Cards[k])->SyncBusMaster = 0;
        } else if (e->NumCards > 1 || !InEngine(e, home)) {
            homeCopy->SyncBusMaster = 1;
            homeCopy->SyncBusClock = s->Index;
            homeCopy->ClkNodeCfg[0] = {static_cast<int32_t>(s->Index), _csmNoAuto};
            for (ULONG k = 0; k < e->NumCards; ++k)
                if (e->Cards[k] != home) CopyOf(e, e->Cards[k])->SyncBusMaster = 0;
            if (!InEngine(e, home)) {
                // A card outside the engine drives the sync bus: it is
                // claimed as well, so that the last engine restores it.
                RaiseClaim(e, home);
                listed[numListed++] = home;
            }
        }
        for (ULONG p = 0; p < e->NumPairs; ++p) {
            CARD_CONTEXT* c = CardOfPair(e->Pairs[p]);
            if (!c || !c->ClockNode || c->ClockNode->Fixed) continue;
            const ULONG id = c == home ? s->Index : CLOCK_SYNC_BUS;
            CopyOf(e, c)->ClkNodeCfg[0] = {static_cast<int32_t>(id), _csmNoAuto};
        }
        e->AppliedSource = s;
    }
    e->SetupClaim = i != kPresentClockSetup ? 1 : 0;
    e->CurrentSetup = i;
    if (i == kPresentClockSetup && !hadClaim) return 1;
    *applied = true;
    if (selecting) SetClockRate(before, e->Rate);
    for (ULONG k = 0; k < e->NumCards; ++k) ApplyClockSettings(e->Cards[k], CopyOf(e, e->Cards[k]));
    for (ULONG k = 0; k < numListed; ++k) ApplyClockSettings(listed[k], CopyOf(e, listed[k]));
    if (selecting) SetClockRate(MasterOf(e), e->Rate);
    return 1;
}

// ---------------------------------------------------------------- counter modes
bool OtherEngineHoldsSyncClaim(const ASIO_ENGINE* e) {
    bool held = false;
    KIRQL irql;
    KeAcquireSpinLock(&g_Side.ListLock, &irql);
    for (PLIST_ENTRY l = g_Side.Engines.Flink; l != &g_Side.Engines && !held; l = l->Flink) {
        const ASIO_ENGINE* other = CONTAINING_RECORD(l, ASIO_ENGINE, ClockLink);
        held = other != e && other->SyncClaim;
    }
    KeReleaseSpinLock(&g_Side.ListLock, irql);
    return held;
}

void ReleaseCounters(ASIO_ENGINE* e) {
    e->SyncClaim = 0;
    for (ULONG n = 0; n < kAsioMaxCards; ++n)
        if (g_Side.CounterOwner[n] == e) g_Side.CounterOwner[n] = nullptr;
}

void DecideCounters(ASIO_ENGINE* e, bool apply) {
    ReleaseCounters(e);
    TStartStopMode mode[kAsioMaxCards] = {};
    ULONG used[kAsioMaxCards] = {};
    for (ULONG k = 0; k < e->NumCards; ++k) {
        CARD_CONTEXT* c = e->Cards[k];
        for (ULONG p = 0; p < e->NumPairs; ++p) used[k] += CardOfPair(e->Pairs[p]) == c;
        const PAIR_COUNTER* counter = c->PairCounter;
        const ULONG n = NumberOf(c);
        const bool otherUser = !counter || counter->Users > 0 || (n < kAsioMaxCards && g_Side.CounterOwner[n]);
        mode[k] = !otherUser && used[k] >= counter->NumPairs ? _Synchron : _Autonom;
    }
    if (!OtherEngineHoldsSyncClaim(e) && (CardContextCount() == 1 || e->NumCards > 1)) {
        for (ULONG k = 0; k < e->NumCards; ++k)
            if (used[k] && (mode[k] == _Synchron || e->NumCards > 1)) {
                mode[k] = _SyncBus;
                e->SyncClaim = 1;
            }
    }
    for (ULONG k = 0; k < e->NumCards; ++k) {
        CARD_CONTEXT* c = e->Cards[k];
        if (TCardConfig* copy = CopyOf(e, c)) copy->CounterCfg[0].StartStopMode = mode[k];
        const ULONG n = NumberOf(c);
        if (mode[k] == _Synchron && n < kAsioMaxCards) g_Side.CounterOwner[n] = e;
        if (!apply || !c->PairCounter) continue;
        if (c->ClockMutex) WaitMutex(c->ClockMutex);
        SetCounterMode(c, mode[k]);
        if (c->ClockMutex) KeReleaseMutex(c->ClockMutex, FALSE);
    }
}

// ---------------------------------------------------------------- channel states
ULONG LockStateOf(const CHANNEL_PAIR* p) {
    const CLOCK_SOURCE* s = CurrentClock(CardOfPair(p));
    const ULONG state = s ? s->LockState : 0;
    return state == 1 || state == 2 ? state : 0;
}

// The device of a pair, with a reference (release with AsioReleaseDevice).
ASIO_DEVICE* DeviceOfPair(const CHANNEL_PAIR* p) {
    for (ASIO_DEVICE* d = AsioFirstDevice(); d; d = AsioNextDevice(d))
        if (d->Pair == p) return d;
    return nullptr;
}

struct StateFill {
    ASIO_CHANNEL_STATES* states;
    bool changed = false;
    uint64_t written[2][kAsioMaxChannels / 64] = {};
    void put(ULONG isInput, ULONG channel, ULONG value) {
        if (channel >= kAsioMaxChannels) return;
        uint32_t* row = isInput ? states->Input : states->Output;
        changed = changed || row[channel] != value;
        row[channel] = value;
        written[isInput][channel / 64] |= 1ull << (channel % 64);
    }
    void device(const ASIO_DEVICE* d) {
        const ULONG value = LockStateOf(d->Pair);
        put(d->IsInput, d->FirstChannel, value);
        put(d->IsInput, d->FirstChannel + 1, value);
    }
    // Channels of no counted pair read "no state".
    void rest() {
        for (ULONG isInput = 0; isInput < 2; ++isInput)
            for (ULONG ch = 0; ch < kAsioMaxChannels; ++ch)
                if (!(written[isInput][ch / 64] & (1ull << (ch % 64)))) put(isInput, ch, 0);
    }
};

// Refills the status buffer of every engine that holds the card.
void RefillStatusBuffers(CARD_CONTEXT* card) {
    WaitMutex(&g_Side.ListMutex);
    for (PLIST_ENTRY l = g_Side.Engines.Flink; l != &g_Side.Engines; l = l->Flink) {
        ASIO_ENGINE* e = CONTAINING_RECORD(l, ASIO_ENGINE, ClockLink);
        WaitMutex(&e->StatusMutex);
        if (e->Setups && e->Status && InEngine(e, card)) AsioFillChannelStates(e, e->Status);
        KeReleaseMutex(&e->StatusMutex, FALSE);
    }
    KeReleaseMutex(&g_Side.ListMutex, FALSE);
}

void RefillJob(WORKER_JOB* job) { RefillStatusBuffers(job->Context); }

// ---------------------------------------------------------------- the cards' restore
void RestoreCards() {
    for (ULONG n = 0; n < kAsioMaxCards; ++n) {
        CARD_CONTEXT* c = CardContextByNumber(static_cast<LONG>(n));
        if (!c || !c->Settings) continue;
        if (InterlockedExchange(&g_Side.SetupClaims[n], 0) > 0) ApplyClockSettings(c, c->Settings);
        g_Side.CounterOwner[n] = nullptr;
        ChangeBlockCount(c, &c->Settings->PciCfg);
    }
}

}  // namespace

void AsioCreateClockSide() {
    // Made with the engine list, which holds no engine then.
    if (g_Side.Engines.Flink && !IsListEmpty(&g_Side.Engines)) return;
    KeInitializeMutex(&g_Side.ListMutex, 0);
    KeInitializeSpinLock(&g_Side.ListLock);
    InitializeListHead(&g_Side.Engines);
    for (ULONG n = 0; n < kAsioMaxCards; ++n) {
        g_Side.SetupClaims[n] = 0;
        g_Side.CounterOwner[n] = nullptr;
    }
}

LONG AsioSetupClaims(LONG cardNumber) {
    return cardNumber >= 0 && static_cast<ULONG>(cardNumber) < kAsioMaxCards
               ? InterlockedCompareExchange(&g_Side.SetupClaims[cardNumber], 0, 0)
               : 0;
}

ULONG AsioInitClocks(ASIO_ENGINE* e) {
    for (ULONG n = 0; n < kAsioMaxCards; ++n) {
        CARD_CONTEXT* c = CardContextByNumber(static_cast<LONG>(n));
        if (c && c->Settings && !CopyOf(e, c)) {
            for (TCardConfig*& copy : e->Copies) {
                if (copy) ExFreePoolWithTag(copy, TAG_UNI);
                copy = nullptr;
            }
            return 0;
        }
    }
    if (!BuildSetups(e)) {
        AsioFreeClocks(e);
        return 0;
    }
    WaitMutex(&g_Side.ListMutex);
    KIRQL irql;
    KeAcquireSpinLock(&g_Side.ListLock, &irql);
    InsertTailList(&g_Side.Engines, &e->ClockLink);
    KeReleaseSpinLock(&g_Side.ListLock, irql);
    KeReleaseMutex(&g_Side.ListMutex, FALSE);
    return 1;
}

void AsioFreeClocks(ASIO_ENGINE* e) {
    bool last = false;
    if (e->ClockLink.Flink) {
        WaitMutex(&g_Side.ListMutex);
        KIRQL irql;
        KeAcquireSpinLock(&g_Side.ListLock, &irql);
        RemoveEntryList(&e->ClockLink);
        e->ClockLink.Flink = e->ClockLink.Blink = nullptr;
        last = IsListEmpty(&g_Side.Engines);
        KeReleaseSpinLock(&g_Side.ListLock, irql);
        KeReleaseMutex(&g_Side.ListMutex, FALSE);
    }
    AsioSetStatusBuffer(e, 0);
    ReleaseCounters(e);
    if (e->Setups) ExFreePoolWithTag(e->Setups, TAG_UNI);
    e->Setups = nullptr;
    e->NumClockSetups = 0;
    for (TCardConfig*& copy : e->Copies) {
        if (copy) ExFreePoolWithTag(copy, TAG_UNI);
        copy = nullptr;
    }
    if (last) RestoreCards();
}

LONG AsioSetChannelSet(ASIO_ENGINE* e, ULONG setupIndex, ULONG count, CHANNEL_PAIR* const* pairs) {
    if (!pairs || count == 0 || count > PairsOfAllCards()) return -49;
    for (ULONG i = 0; i < count; ++i)
        if (!CardOfPair(pairs[i])) return -49;
    auto* copy = static_cast<CHANNEL_PAIR**>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CHANNEL_PAIR*) * count, TAG_UNI));
    if (!copy) return -49;
    std::memcpy(copy, pairs, sizeof(CHANNEL_PAIR*) * count);
    WaitMutex(&e->Mutex);
    WaitMutex(&e->StatusMutex);
    CARD_CONTEXT* cards[kAsioMaxCards] = {};
    ULONG numCards = 0;
    for (ULONG i = 0; i < count; ++i) {
        CARD_CONTEXT* card = CardOfPair(copy[i]);
        bool listed = false;
        for (ULONG k = 0; k < numCards && !listed; ++k) listed = cards[k] == card;
        if (!listed && numCards < kAsioMaxCards) cards[numCards++] = card;
    }
    // The card DPCs read the card list under the engine's spin lock; a
    // cycle starts again with the new cards.
    KIRQL irql;
    KeAcquireSpinLock(&e->Lock, &irql);
    for (ULONG k = 0; k < kAsioMaxCards; ++k) {
        e->Cards[k] = cards[k];
        e->Signalled[k] = 0;
    }
    e->NumCards = numCards;
    e->SignalCount = 0;
    CHANNEL_PAIR** old = e->Pairs;
    e->Pairs = copy;
    e->NumPairs = count;
    KeReleaseSpinLock(&e->Lock, irql);
    if (old) ExFreePoolWithTag(old, TAG_UNI);
    KeReleaseMutex(&e->StatusMutex, FALSE);
    LONG result = 1;
    bool applied = false;
    if (!BuildSetups(e)) {
        result = -49;
    } else if (e->NumClockSetups == 0) {
        result = -62;
    } else {
        result = ApplySetup(e, setupIndex < e->NumClockSetups ? setupIndex : kPresentClockSetup, false, &applied);
    }
    if (result == 1) {
        if (CLOCK_SOURCE* master = MasterOf(e); master && EffectiveRate(master)) e->Rate = EffectiveRate(master);
        DecideCounters(e, applied);
        e->Configured = 1;
    }
    PublishMaster(e);
    KeReleaseMutex(&e->Mutex, FALSE);
    return result;
}

void AsioClocksForgetCard(ASIO_ENGINE* e, CARD_CONTEXT* card) {
    if (!e || !card) return;
    WaitMutex(&e->Mutex);
    // The card's clock sources leave the list; the others keep their order.
    ULONG kept = 0, current = kPresentClockSetup;
    for (ULONG i = 0; e->Setups && i < e->NumClockSetups; ++i) {
        ASIO_CLOCK_SETUP& setup = e->Setups[i];
        if (setup.Source && setup.Source->Card == card) continue;
        if (i == e->CurrentSetup) current = kept;
        if (kept != i) e->Setups[kept] = setup;
        e->Setups[kept].Index = kept;
        ++kept;
    }
    if (e->Setups) e->NumClockSetups = kept;
    e->CurrentSetup = current;
    if (e->AppliedSource && e->AppliedSource->Card == card) e->AppliedSource = nullptr;
    const ULONG n = NumberOf(card);
    if (n < kAsioMaxCards) {
        if (e->ClaimedCards & (1u << n)) {
            e->ClaimedCards &= ~(1u << n);
            if (InterlockedDecrement(&g_Side.SetupClaims[n]) < 0) InterlockedExchange(&g_Side.SetupClaims[n], 0);
        }
        if (g_Side.CounterOwner[n] == e) g_Side.CounterOwner[n] = nullptr;
    }
    PublishMaster(e);
    KeReleaseMutex(&e->Mutex, FALSE);
}

ULONG AsioSelectClockSetup(ASIO_ENGINE* e, ULONG index) {
    WaitMutex(&e->Mutex);
    bool applied = false;
    // A setup whose source lies on a card outside the engine's selection
    // would retune that card: refused while another user streams on it.
    const CLOCK_SOURCE* source = index < e->NumClockSetups ? e->Setups[index].Source : nullptr;
    const bool foreign = source && !InEngine(e, source->Card) && UsedByOthers(e, source->Card);
    const ULONG ok = index < e->NumClockSetups && !foreign && ApplySetup(e, index, true, &applied) == 1 ? 1 : 0;
    PublishMaster(e);
    KeReleaseMutex(&e->Mutex, FALSE);
    return ok;
}

ULONG AsioCurrentRate(ASIO_ENGINE* e) {
    if (!e) return 44100;
    ULONG rate = 0;
    WaitMutex(&e->Mutex);
    CLOCK_SOURCE* master = MasterOf(e);
    if (master) rate = EffectiveRate(master);
    KeReleaseMutex(&e->Mutex, FALSE);
    if (!master)
        if (CLOCK_SOURCE* s = CurrentClock(FirstCardContext())) rate = EffectiveRate(s);
    if (!rate) rate = e->Rate ? e->Rate : 44100;
    return rate;
}

ULONG AsioCanRate(ASIO_ENGINE* e, ULONG rate) {
    if (!e || rate == 0) return rate != 0;
    bool yes = true;
    WaitMutex(&e->Mutex);
    for (ULONG i = 0; i < e->NumPairs && yes; ++i) {
        bool seen = false;
        for (ULONG j = 0; j < i && !seen; ++j) seen = e->Pairs[j]->Block == e->Pairs[i]->Block;
        if (!seen) yes = IsRateAllowed(e->Pairs[i], rate) != FALSE;
    }
    KeReleaseMutex(&e->Mutex, FALSE);
    return yes ? 1 : 0;
}

bool AsioAnyCardRuns(ULONG rate) {
    if (rate == 0) return false;
    for (CARD_CONTEXT* card = FirstCardContext(); card; card = card->Next)
        for (ULONG b = 0; b < kNumIoBlocks; ++b) {
            const FUNCTION_BLOCK* block = card->Blocks[b];
            if (!block) continue;
            CHANNEL_PAIR* pair = block->NumInputPairs ? block->InputPairs[0]
                                 : block->NumOutputPairs ? block->OutputPairs[0] : nullptr;
            if (pair && IsRateAllowed(pair, rate)) return true;
        }
    return false;
}

ULONG AsioSetRate(ASIO_ENGINE* e, ULONG rate) {
    if (!e || !AsioCanRate(e, rate)) return 0;
    WaitMutex(&e->Mutex);
    ULONG ok = 1;
    if (e->NumPairs == 0) {
        e->Rate = rate;
    } else {
        // Another user of a pair on one of the cards (another engine, a
        // Windows audio stream) keeps the rate it runs at.
        bool shared = false;
        for (ULONG k = 0; k < e->NumCards && !shared; ++k) shared = UsedByOthers(e, e->Cards[k]);
        CLOCK_SOURCE* master = MasterOf(e);
        if (shared && master && EffectiveRate(master) != rate) {
            ok = 0;
        } else {
            for (ULONG k = 0; k < e->NumCards; ++k) SetClockRate(CurrentClock(e->Cards[k]), rate);
            for (ULONG k = 0; k < e->NumCards && ok; ++k) {
                const CLOCK_SOURCE* s = CurrentClock(e->Cards[k]);
                ok = s && EffectiveRate(s) == rate ? 1 : 0;
            }
            if (ok) e->Rate = rate;
        }
    }
    KeReleaseMutex(&e->Mutex, FALSE);
    return ok;
}

void AsioLatencies(ASIO_ENGINE* e, ULONG bufferSize, PULONG input, PULONG output) {
    // The largest extra latency of the selected pairs' blocks per
    // direction: no block kind of these cards delays its samples past the
    // DMA buffer, so each direction is the client's buffer.
    ULONG extra[2] = {0, 0};
    if (e) {
        WaitMutex(&e->Mutex);
        for (ULONG i = 0; i < e->NumPairs; ++i) {
            const ULONG d = e->Pairs[i]->Direction == PAIR_INPUT ? 0 : 1;
            const ULONG blockExtra = 0;
            if (blockExtra > extra[d]) extra[d] = blockExtra;
        }
        KeReleaseMutex(&e->Mutex, FALSE);
    }
    *input = extra[0] + bufferSize;
    *output = extra[1] + bufferSize;
}

ULONG AsioFillChannelStates(ASIO_ENGINE* e, ASIO_CHANNEL_STATES* states) {
    StateFill fill;
    fill.states = states;
    if (e && e->NumPairs) {
        for (ULONG i = 0; i < e->NumPairs; ++i) {
            ASIO_DEVICE* d = DeviceOfPair(e->Pairs[i]);
            if (!d) return 87;
            fill.device(d);
            AsioReleaseDevice(d);
        }
    } else {
        for (ASIO_DEVICE* d = AsioFirstDevice(); d; d = AsioNextDevice(d)) fill.device(d);
    }
    fill.rest();
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&states->Changed), fill.changed ? 2 : 1);
    return 0;
}

ULONG AsioSetStatusBuffer(ASIO_ENGINE* e, ULONG64 address) {
    PMDL mdl = nullptr;
    ASIO_CHANNEL_STATES* status = nullptr;
    if (address) {
        status = static_cast<ASIO_CHANNEL_STATES*>(
            LockCallerBuffer(reinterpret_cast<PVOID>(address), sizeof(ASIO_CHANNEL_STATES), &mdl));
        if (!status) mdl = nullptr;
    }
    WaitMutex(&e->StatusMutex);
    PMDL oldMdl = e->StatusMdl;
    ASIO_CHANNEL_STATES* old = e->Status;
    e->Status = status;
    e->StatusMdl = mdl;
    if (status) AsioFillChannelStates(e, status);
    KeReleaseMutex(&e->StatusMutex, FALSE);
    if (oldMdl) UnlockCallerBuffer(old, oldMdl);
    return address == 0 || status ? 1 : 0;
}

void AsioClockEvent(CLOCK_SOURCE* clock, ULONG kind, ULONG value) {
    if (!clock) return;
    if (kind == 0) {
        KIRQL irql;
        KeAcquireSpinLock(&g_Side.ListLock, &irql);
        for (PLIST_ENTRY l = g_Side.Engines.Flink; l != &g_Side.Engines; l = l->Flink) {
            ASIO_ENGINE* e = CONTAINING_RECORD(l, ASIO_ENGINE, ClockLink);
            if (e->Master != clock) continue;
            e->NewRate = value;
            e->RateChanged = 1;
        }
        KeReleaseSpinLock(&g_Side.ListLock, irql);
        return;
    }
    // A lock state: the status buffers are refilled at once (the clock
    // layer's periodic job, PASSIVE_LEVEL, under the card's clock mutex);
    // above PASSIVE_LEVEL the status mutex cannot be waited for and the
    // card's worker refills them.
    if (kind != 1 || clock->Index == CLOCK_TDM_BUS || !clock->Card) return;
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) RefillStatusBuffers(clock->Card);
    else QueueJob(clock->Card, RefillJob);
}
