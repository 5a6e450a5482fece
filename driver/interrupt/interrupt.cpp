// The interrupt routine and the periodic timer are not built yet: the ISR
// claims no interrupt (a shared line is then served by its other devices
// or masked), the timer serves no card and a hold has nothing to hold.
#include "interrupt/interrupt.h"

void HoldTimer(CARD_CONTEXT*) {}

void ReleaseTimer(CARD_CONTEXT*) {}

void TimerDpcWork(PKDPC, PVOID, PVOID, PVOID) {}

BOOLEAN CardIsr(PKINTERRUPT, PVOID) { return FALSE; }
