// Driver entry, the driver-wide record, cleanup and unload.
#include <cstring>

#include "config/card_settings.h"
#include "context/context_build.h"
#include "coreif/coreif_firmware.h"
#include "coreif/coreif_requests.h"
#include "requests/request_chain.h"
#include "firmware/fw_state.h"
#include <portcls.h>
#include "kservice/memory.h"
#include "kservice/pooltags.h"
#include "kservice/registry.h"
#include "kservice/sync.h"
#include "asio/asio_engine.h"
#include "pnp/card_internal.h"
#include "interrupt/interrupt.h"
#include "ports/midi_miniport.h"
#include "spi/spi.h"

WCHAR g_AsioEngineName[64];

namespace {

void InitDriverTables() {
    InitDefaultCardConfig();
    InitBlockKindTable();
    RtlStringCchCopyW(g_AsioEngineName, sizeof g_AsioEngineName / sizeof(WCHAR), u"Dravik Vantor I");
    RtlStringCchCatW(g_AsioEngineName, sizeof g_AsioEngineName / sizeof(WCHAR), u" Single/Multicard");
}

NTSTATUS BuildParametersKey(DRIVER_GLOBAL* g, PUNICODE_STRING registryPath) {
    g->ParametersPath.Buffer = g->ParametersBuffer;
    g->ParametersPath.Length = 0;
    g->ParametersPath.MaximumLength = sizeof g->ParametersBuffer - sizeof(WCHAR);
    RtlCopyUnicodeString(&g->ParametersPath, registryPath);
    if (g->ParametersPath.Length != registryPath->Length) return STATUS_BUFFER_TOO_SMALL;
    NTSTATUS s = RtlAppendUnicodeToString(&g->ParametersPath, u"\\parameters");
    if (!NT_SUCCESS(s)) return s;
    g->ParametersBuffer[g->ParametersPath.Length / sizeof(WCHAR)] = 0;
    HANDLE key = nullptr;
    s = CreateKey(nullptr, g->ParametersBuffer, &key);
    if (!NT_SUCCESS(s)) return s;
    ZwClose(key);
    g->WdmaMinMappingSize = 128;
    g->IrqTimerInterval = 500;
    ReadValueDefault(g->ParametersBuffer, u"WDMA_MINMAPPINGSIZE", &g->WdmaMinMappingSize, REG_DWORD, sizeof(ULONG));
    ReadValueDefault(g->ParametersBuffer, u"IRQ_TIMERINTERVAL", &g->IrqTimerInterval, REG_DWORD, sizeof(ULONG));
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NTSTATUS s = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    if (NT_SUCCESS(s)) s = DriverInit(DriverObject, RegistryPath);
    return s;
}

NTSTATUS DriverInit(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // 1. Dispatch routines.
    const PDRIVER_UNLOAD portClassUnload = DriverObject->DriverUnload;
    DriverObject->DriverUnload = DriverUnload;
    DriverObject->MajorFunction[IRP_MJ_PNP] = PnpDispatch;
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP})
        DriverObject->MajorFunction[major] = MainDispatch;
    // 2. Driver-wide tables.
    InitDriverTables();
    // 3. The time base.
    LARGE_INTEGER frequency{};
    KeQueryPerformanceCounter(&frequency);
    if (frequency.QuadPart == 0) return STATUS_INSUFFICIENT_RESOURCES;
    InitNowNs();
    // 4. The driver-wide record.
    auto* g = static_cast<DRIVER_GLOBAL*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(DRIVER_GLOBAL), TAG_PDRV));
    if (!g) return STATUS_NO_MEMORY;
    g_DriverGlobal = g;
    g->PortClassUnload = portClassUnload;
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (NT_SUCCESS(RtlGetVersion(&version))) {
        g->OsMajor = version.dwMajorVersion;
        g->OsMinor = version.dwMinorVersion;
        g->OsBuild = version.dwBuildNumber;
    }
    g->DriverObject = DriverObject;
    KeInitializeMutex(&g->DeviceMutex, 0);
    KeInitializeMutex(&g->MidiMutex, 0);
    KeInitializeMutex(&g->StartDeviceMutex, 0);
    KeInitializeMutex(&g->TimerMutex, 0);
    KeInitializeEvent(&g->TimerEvent, SynchronizationEvent, FALSE);
    KeInitializeDpc(&g->TimerDpc, TimerDpcWork, g);
    SetTimerMidiService(PollCardMidi);
    SetFpgaRoutines(hws_FpgaReset, hws_FpgaReInit);
    SetCardRequestHandler(CoreIfHandleRequest);
    KeInitializeTimerEx(&g->Timer, NotificationTimer);
    g->TimerList = ListCreate(sizeof(CARD_CONTEXT*));
    NTSTATUS s = g->TimerList ? STATUS_SUCCESS : STATUS_NO_MEMORY;
    // 5. The parameters key and its values.
    if (NT_SUCCESS(s)) s = BuildParametersKey(g, RegistryPath);
    // 6. Request handlers and SPI claims.
    if (NT_SUCCESS(s) && (!NT_SUCCESS(CreateRequestBuckets()) ||
                          !NT_SUCCESS(CreateSpiClaims())))
        s = STATUS_NO_MEMORY;
    if (!NT_SUCCESS(s)) {
        DriverCleanup();
        return s;
    }
    // 7. The firmware job is idle.
    InitFwUpdateState();
    return STATUS_SUCCESS;
}

void DriverCleanup() {
    DRIVER_GLOBAL* g = g_DriverGlobal;
    if (!g) return;
    for (CARD_INSTANCE* i = g->FirstInstance; i; i = i->Next) {
        StopCard(i);
        DestroyCardAsio(i);
        DestroyCardApis(i);
    }
    KeCancelTimer(&g->Timer);
    InterlockedExchange(&g->TimerRunning, 1);
    DelayMs(5);
    KeCancelTimer(&g->Timer);
    while (g->FirstInstance) FreeCardInstance(g->FirstInstance);
    DeleteAsioDevice();
    ResetFwUpdateState();
    FreeSpiClaims();
    FreeRequestBuckets();
    if (g->ParametersPath.Length) {
        UNICODE_STRING devices{};
        if (NT_SUCCESS(ComposeName(g->ParametersBuffer, u"\\Devices", 255, &devices))) {
            DeleteKeyByPath(devices.Buffer);
            FreeString(&devices);
        }
    }
    if (g->TimerList) ListDelete(g->TimerList);
    g_DriverGlobal = nullptr;
    ExFreePoolWithTag(g, TAG_PDRV);
}

void DriverUnload(PDRIVER_OBJECT DriverObject) {
    const PDRIVER_UNLOAD portClassUnload = g_DriverGlobal ? g_DriverGlobal->PortClassUnload : nullptr;
    DriverCleanup();
    if (portClassUnload) portClassUnload(DriverObject);
}
