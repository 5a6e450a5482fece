// The kernel ASIO engine (the cards' registration with it) and the ASIO
// device protocol.
#pragma once

#include "core/driver_global.h"

// The engine list (first card) and a card's registration: 1 registered.
NTSTATUS CreateAsioEngineList();
void DeleteAsioEngineList();
LONG RegisterCardAsio(CARD_CONTEXT* context);
void UnregisterCardAsio(CARD_CONTEXT* context);
// A card about to be torn down leaves every engine: its pairs are closed,
// every client view of its memory unmapped in the client's process, and a
// stream that ran on it stops.
void AsioCardLeaves(CARD_CONTEXT* context);

// The ASIO device (first started card) and its removal with the last context.
NTSTATUS CreateAsioDevice();
void DeleteAsioDevice();

// The handler of the ASIO device's IRPs.
NTSTATUS AsioDispatch(DEVICE_PRIVATE_HEADER* header, PIRP irp, PIO_STACK_LOCATION stack);
