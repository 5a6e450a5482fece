// The card DPC's work: the ASIO rendezvous and the block transfer.
#pragma once

#include "kernel/ke.h"

// The card's DPC (context: the physical device object; arg2: the card instance).
void CardDpcWork(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);
