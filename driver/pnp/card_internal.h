// The steps of a card's start and removal, in calling order.
#pragma once

#include "core/driver_global.h"
#include "coreif/coreif_device.h"
#include "pnp/driver_entry.h"
#include <portcls.h>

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

// The card's FPGA reset and re-initialisation (the request channel's
// FPGA requests, given to it at driver entry): 1 or -11; 1, the card
// start's result, or -11.
LONG hws_FpgaReset(CARD_INSTANCE* instance);
LONG hws_FpgaReInit(CARD_INSTANCE* instance);

// The card count against the limit (instances alive).
ULONG CardInstanceCount();

// The name of the multi-card ASIO engine, filled at entry.
extern WCHAR g_AsioEngineName[64];

// ---------------------------------------------------------------- messages
extern const WCHAR MSG_ADD_ENABLE_FAILED[];
extern const WCHAR MSG_ADD_MAX_CARDS[];
extern const WCHAR MSG_ADD_NOT_IDENTIFIED[];
extern const WCHAR MSG_ADD_PCADD_FAILED[];
extern const WCHAR MSG_ADD_SUCCESS[];
extern const WCHAR MSG_CREATE_INSTANCE_FAILED[];
extern const WCHAR MSG_INVALID_RESOURCES[];
extern const WCHAR MSG_INIT_OS_FAILED[];
extern const WCHAR MSG_INVALID_FPGA[];
extern const WCHAR MSG_START_OK[];
extern const WCHAR MSG_START_CARD_FAILED[];
extern const WCHAR MSG_AUDIO_APIS_FAILED[];
extern const WCHAR MSG_START_INTERRUPT_FAILED[];

// ---------------------------------------------------------------- interfaces
NTSTATUS DriverInit(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
void DriverCleanup();
void DriverUnload(PDRIVER_OBJECT DriverObject);

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, IResourceList* ResourceList);
NTSTATUS PnpDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS MainDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PrivateDispatch(DEVICE_PRIVATE_HEADER* Header, PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Writes "InitStage", "CardId", "InitMajor", "InitMinor" and "InitMsg" into "State".
void WriteInitState(DEVICE_PRIVATE_HEADER* header);
// Deletes the interface key's "State" sub-key when there is one.
void DeleteStateKey(PUNICODE_STRING interfaceName);
// Records a failed step: InitMajor, the message, and the State values.
void RecordFailure(DEVICE_PRIVATE_HEADER* header, NTSTATUS status, const WCHAR* message);

// The instance's card removal; the interface's removal (REMOVE and
// SURPRISE_REMOVAL; once: the name is gone afterwards), keeping the
// "State" sub-key when asked.
void RemoveCardInstance(CARD_INSTANCE* instance);
void RemoveCardInterface(DEVICE_PRIVATE_HEADER* header, BOOLEAN keepState = FALSE);

