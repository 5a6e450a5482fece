// The card's interrupt routine and the driver's periodic timer: the hold
// a card puts on the timer's service, the timer's DPC work and the ISR.
#pragma once

#include "kernel/interrupt.h"
#include "kernel/ke.h"

struct CARD_CONTEXT;

// The periodic timer leaves a held card alone (holds nest).
void HoldTimer(CARD_CONTEXT* context);
void ReleaseTimer(CARD_CONTEXT* context);
// The timer DPC's work over the timer list.
void TimerDpcWork(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);
// The card's interrupt routine (context: the card instance): TRUE when
// the interrupt was the card's.
BOOLEAN CardIsr(PKINTERRUPT interrupt, PVOID context);
