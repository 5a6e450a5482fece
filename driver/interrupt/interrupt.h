// The card's interrupt routine and the driver's periodic timer: the hold a
// card puts on the timer's service, the timer's DPC work and the ISR.
//
// The timer serves the cards on the timer list whose hold count is 0 (the
// active cards); it runs while there is one. The count of active cards is
// computed from the list and the holds under the list's busy word, never
// counted up or down on its own.
#pragma once

#include <wdm.h>

struct CARD_CONTEXT;
struct CARD_INSTANCE;
struct DRIVER_GLOBAL;

// The periodic timer leaves a held card alone (holds nest).
void HoldTimer(CARD_CONTEXT* context);
void ReleaseTimer(CARD_CONTEXT* context);
// HoldTimer at DISPATCH_LEVEL with the timer-list busy word held.
void HoldTimerLocked(CARD_CONTEXT* context);
// The timer-list busy word (raises to DISPATCH_LEVEL; returns the old IRQL).
KIRQL AcquireTimerList(DRIVER_GLOBAL* global);
void ReleaseTimerList(DRIVER_GLOBAL* global, KIRQL old);

// The timer DPC's work over the timer list (context: the DRIVER_GLOBAL).
void TimerDpcWork(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);
// Microseconds until the next tick: the interval less the tick's own
// time, at least 500 (computed signed: a tick longer than the interval
// re-arms for 500).
LONGLONG TimerRearmMicroseconds(ULONG interval, LONGLONG t0, LONGLONG t1, LONGLONG frequency);
// Each MIDI miniport's service routine of a card (set by the port layer).
using TIMER_MIDI_SERVICE = void (*)(CARD_CONTEXT* context);
void SetTimerMidiService(TIMER_MIDI_SERVICE routine);

// The card's interrupt routine (context: the card instance): TRUE when
// the interrupt was the card's.
BOOLEAN CardIsr(PKINTERRUPT interrupt, PVOID context);

// Disconnects the card's interrupt and takes it off the timer list.
void StopInterrupt(CARD_CONTEXT* context);
