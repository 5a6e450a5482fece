#include "interrupt/interrupt.h"

#include "clock/clock.h"
#include "core/card_context.h"
#include "core/driver_global.h"
#include "hardware/hardware.h"
#include <wdm.h>
#include "kservice/sync.h"
#include "worker/worker.h"

namespace {

constexpr LONGLONG kMinRearmUs = 500;

TIMER_MIDI_SERVICE g_MidiService = nullptr;

// Under the busy word: the active cards, counted afresh.
LONG CountActive(DRIVER_GLOBAL* g) {
    LONG n = 0;
    for (auto** e = static_cast<CARD_CONTEXT**>(ListFirstRef(g->TimerList)); e;) {
        if (LoadWord(&(*e)->TimerHold) == 0) ++n;
        auto** next = static_cast<CARD_CONTEXT**>(ListNextRef(g->TimerList, e));
        ListRelease(g->TimerList, e);
        e = next;
    }
    return n;
}

void Arm(DRIVER_GLOBAL* g, LONGLONG us) {
    LARGE_INTEGER due;
    due.QuadPart = -us * 10;
    KeSetTimer(&g->Timer, due, &g->TimerDpc);
}

// Under the busy word, after a hold or the list changed: starts the timer
// for the first active card, stops it after the last.
void UpdateActive(DRIVER_GLOBAL* g) {
    const LONG before = LoadWord(&g->TimerActiveCards);
    const LONG now = CountActive(g);
    InterlockedExchange(&g->TimerActiveCards, now);
    if (before == 0 && now > 0) {
        ExSetTimerResolution(10000, TRUE);
        Arm(g, g->IrqTimerInterval);
    } else if (before > 0 && now == 0) {
        KeCancelTimer(&g->Timer);
    }
}

CARD_INSTANCE* ListedInstance(CARD_INSTANCE* instance) {
    for (CARD_INSTANCE* i = g_DriverGlobal ? g_DriverGlobal->FirstInstance : nullptr; i; i = i->Next)
        if (i == instance) return i;
    return nullptr;
}

}  // namespace

KIRQL AcquireTimerList(DRIVER_GLOBAL* g) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    while (InterlockedCompareExchange(&g->TimerListBusy, 1, 0) != 0) KeStallExecutionProcessor(1);
    return old;
}

void ReleaseTimerList(DRIVER_GLOBAL* g, KIRQL old) {
    InterlockedExchange(&g->TimerListBusy, 0);
    KeLowerIrql(old);
}

void HoldTimerLocked(CARD_CONTEXT* context) {
    InterlockedIncrement(&context->TimerHold);
    UpdateActive(g_DriverGlobal);
}

void HoldTimer(CARD_CONTEXT* context) {
    DRIVER_GLOBAL* g = g_DriverGlobal;
    const KIRQL old = AcquireTimerList(g);
    HoldTimerLocked(context);
    ReleaseTimerList(g, old);
}

void ReleaseTimer(CARD_CONTEXT* context) {
    DRIVER_GLOBAL* g = g_DriverGlobal;
    const KIRQL old = AcquireTimerList(g);
    if (LoadWord(&context->TimerHold) > 0) InterlockedDecrement(&context->TimerHold);
    UpdateActive(g);
    ReleaseTimerList(g, old);
}

void SetTimerMidiService(TIMER_MIDI_SERVICE routine) { g_MidiService = routine; }

LONGLONG TimerRearmMicroseconds(ULONG interval, LONGLONG t0, LONGLONG t1, LONGLONG frequency) {
    const LONGLONG elapsed = frequency > 0 ? (t1 - t0) * 1000000 / frequency : 0;
    const LONGLONG next = static_cast<LONGLONG>(interval) - elapsed;
    return next < kMinRearmUs ? kMinRearmUs : next;
}

void TimerDpcWork(PKDPC, PVOID context, PVOID, PVOID) {
    DRIVER_GLOBAL* g = static_cast<DRIVER_GLOBAL*>(context);
    if (!g || g != g_DriverGlobal) return;
    if (InterlockedCompareExchange(&g->TimerRunning, 1, 0) != 0) {
        InterlockedIncrement(&g->TimerOverlap);
        return;
    }
    LARGE_INTEGER frequency;
    const LONGLONG t0 = KeQueryPerformanceCounter(&frequency).QuadPart;
    while (InterlockedCompareExchange(&g->TimerListBusy, 1, 0) != 0) KeStallExecutionProcessor(1);
    for (auto** e = static_cast<CARD_CONTEXT**>(ListFirstRef(g->TimerList)); e;) {
        CARD_CONTEXT* card = *e;
        if (LoadWord(&card->TimerHold) == 0) {
            if (g_MidiService) g_MidiService(card);
            if (++card->TimerTicks % 5 == 0) QueueJob(card, CardPeriodicJob);
        }
        auto** next = static_cast<CARD_CONTEXT**>(ListNextRef(g->TimerList, e));
        ListRelease(g->TimerList, e);
        e = next;
    }
    const bool active = LoadWord(&g->TimerActiveCards) > 0;
    const LONGLONG t1 = KeQueryPerformanceCounter(nullptr).QuadPart;
    if (active) Arm(g, TimerRearmMicroseconds(g->IrqTimerInterval, t0, t1, frequency.QuadPart));
    InterlockedExchange(&g->TimerListBusy, 0);
    InterlockedExchange(&g->TimerRunning, 0);
}

BOOLEAN CardIsr(PKINTERRUPT, PVOID context) {
    CARD_INSTANCE* instance = ListedInstance(static_cast<CARD_INSTANCE*>(context));
    CARD_CONTEXT* c = instance ? instance->Context : nullptr;
    if (!c) return FALSE;
    const ULONG status = ReadRegister(c, REG_STATUS);
    if (status & 0xEB) {
        ++c->IntForeign;
        return FALSE;
    }
    if (LoadWord(&c->IntStarted) && LoadWord(&c->IntEnabled) && (status & c->IntBlockMask)) {
        ++c->IntCount;
        const ULONG half = status & c->IntHalfMask;
        c->IsrSnapshot.Half = half;
        c->IsrSnapshot.TimeNs = NowNs();
        c->IsrSnapshot.Block = ULONG64{c->IntCount} - 2;
        c->IsrSnapshot.HwPosition = ReadRegister(c, REG_HW_POSITION);
        ++c->IntBlocks;
        if (half == c->IntPrevHalf) {
            // The first block after the start repeats the start's half.
            if (c->IntCount == 2) return TRUE;
            ++c->IntLostBlocks;
        }
        c->IntPrevHalf = half;
        PDEVICE_OBJECT pdo = PrivateHeader(instance->Fdo)->Pdo;
        KeInsertQueueDpc(&pdo->Dpc, nullptr, instance);
        return TRUE;
    }
    if (!LoadWord(&c->IntStarted) && (status & c->IntStartMask)) {
        // Every DMA start counts afresh: its first block is interrupt 2.
        c->IntCount = 1;
        InterlockedExchange(&c->IntStarted, 1);
        c->IntBlocks = 0;
        c->IntPrevHalf = c->IntHalfMask;
        return TRUE;
    }
    ++c->IntSpurious;
    return FALSE;
}

void StopInterrupt(CARD_CONTEXT* context) {
    DRIVER_GLOBAL* g = g_DriverGlobal;
    CARD_INSTANCE* instance = context->Instance;
    if (instance && instance->Interrupt) {
        IoDisconnectInterrupt(instance->Interrupt);
        instance->Interrupt = nullptr;
    }
    const KIRQL old = AcquireTimerList(g);
    if (void* entry = ListFindByField(g->TimerList, 0, context)) {
        ListMarkDead(g->TimerList, entry, nullptr);
        ListRelease(g->TimerList, entry);  // the find's
        ListRelease(g->TimerList, entry);  // the list's
    }
    if (instance) instance->OnTimerList = FALSE;
    UpdateActive(g);
    ReleaseTimerList(g, old);
}
