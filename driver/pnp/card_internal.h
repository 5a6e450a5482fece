// The steps of a card's start and removal, in calling order.
#pragma once

#include "pnp/driver_global.h"
#include "portcls/resource_list.h"

NTSTATUS CreateNewCardInstance(PDEVICE_OBJECT fdo, PRESOURCELIST resources);
NTSTATUS CreateCardInstance(DEVICE_PRIVATE_HEADER* header, PDEVICE_OBJECT fdo, CARD_INSTANCE** out);
NTSTATUS CheckPnpResources(CARD_INSTANCE* instance, PRESOURCELIST resources);
NTSTATUS InitAndStartCardInstance(CARD_INSTANCE* instance);
NTSTATUS InitAudio(CARD_INSTANCE* instance, LONG* result);
NTSTATUS InitAudioAPIs(CARD_INSTANCE* instance, LONG* result);
NTSTATUS StartInterrupt(CARD_INSTANCE* instance, LONG* result);

// Removal and unload.
void StopCard(CARD_INSTANCE* instance);
void DestroyCardAsio(CARD_INSTANCE* instance);
void DestroyCardApis(CARD_INSTANCE* instance);
void FreeCardInstance(CARD_INSTANCE* instance);

// The card count against the limit (instances alive).
ULONG CardInstanceCount();

// The handler of core-interface handles.
NTSTATUS CoreIfDeviceControl(DEVICE_PRIVATE_HEADER* header, PIRP irp, PIO_STACK_LOCATION stack);

// The name of the multi-card ASIO engine, filled at entry.
extern WCHAR g_AsioEngineName[64];
