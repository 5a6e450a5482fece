// The ASIO device: one for all cards, made with the first started card and
// named in the parameters key's volatile "Devices" list.
#include <wdm.h>
#include "kservice/memory.h"
#include "kservice/registry.h"
#include "asio/asio_engine.h"
#include "asio/asio_internal.h"

namespace {

constexpr ULONG kMaxAsioIndex = 999;

}  // namespace

NTSTATUS CreateAsioDevice() {
    DRIVER_GLOBAL* g = g_DriverGlobal;
    if (g->AsioDevice) return STATUS_SUCCESS;
    const NTSTATUS clients = CreateAsioClients();
    if (!NT_SUCCESS(clients)) return clients;
    PDEVICE_OBJECT device = nullptr;
    UNICODE_STRING name{};
    ULONG index = 0;
    NTSTATUS s = STATUS_OBJECT_NAME_COLLISION;
    for (; index <= kMaxAsioIndex; ++index) {
        s = ComposeName(u"\\Device\\", ASIO_DEVICE_STEM, index, &name);
        if (!NT_SUCCESS(s)) return s;
        s = IoCreateDevice(g->DriverObject, kFdoExtensionSize, &name, kAsioDeviceType, 0, FALSE, &device);
        if (NT_SUCCESS(s)) break;
        FreeString(&name);
    }
    if (!NT_SUCCESS(s)) return s;
    device->Flags |= DO_BUFFERED_IO;
    DEVICE_PRIVATE_HEADER* h = PrivateHeader(device);
    h->PrivateFlag = 1;
    h->DeviceType = kAsioDeviceType;
    h->Index = index;
    h->Lock = nullptr;  // the engine takes the device mutex where it needs it
    h->Handler = AsioDispatch;
    UNICODE_STRING link{};
    s = ComposeName(u"\\DosDevices\\", ASIO_DEVICE_STEM, index, &link);
    if (NT_SUCCESS(s)) s = IoCreateSymbolicLink(&link, &name);
    FreeString(&link);
    FreeString(&name);
    if (!NT_SUCCESS(s)) {
        IoDeleteDevice(device);
        return s;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    g->AsioDevice = device;
    HANDLE devices = nullptr;
    UNICODE_STRING value{};
    if (NT_SUCCESS(OpenDevicesKey(g->ParametersBuffer, &devices))) {
        if (NT_SUCCESS(ComposeName(ASIO_DEVICE_STEM, nullptr, index, &value))) {
            const ULONG type = kAsioDeviceType;
            SetValue(devices, value.Buffer, REG_DWORD, &type, sizeof type);
            FreeString(&value);
        }
        ZwClose(devices);
    }
    return STATUS_SUCCESS;
}

void DeleteAsioDevice() {
    DRIVER_GLOBAL* g = g_DriverGlobal;
    if (!g || !g->AsioDevice) return;
    UNICODE_STRING link{};
    if (NT_SUCCESS(ComposeName(u"\\DosDevices\\", ASIO_DEVICE_STEM, PrivateHeader(g->AsioDevice)->Index, &link))) {
        IoDeleteSymbolicLink(&link);
        FreeString(&link);
    }
    // Its "Devices" value goes with it.
    HANDLE devices = nullptr;
    UNICODE_STRING value{};
    if (NT_SUCCESS(OpenDevicesKey(g->ParametersBuffer, &devices))) {
        if (NT_SUCCESS(ComposeName(ASIO_DEVICE_STEM, nullptr, PrivateHeader(g->AsioDevice)->Index, &value))) {
            ZwDeleteValueKey(devices, &value);
            FreeString(&value);
        }
        ZwClose(devices);
    }
    IoDeleteDevice(g->AsioDevice);
    g->AsioDevice = nullptr;
    DeleteAsioClients();
}
