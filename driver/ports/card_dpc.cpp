// The card DPC's body (buffer switch and block transfer) is not built yet;
// no interrupt routine queues it.
#include "ports/card_dpc.h"

void CardDpcWork(PKDPC, PVOID, PVOID, PVOID) {}
