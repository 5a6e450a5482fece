// The card's PCI configuration space through its bus driver: a synchronous
// IRP_MN_READ_CONFIG / IRP_MN_WRITE_CONFIG to the top of the device stack.
#pragma once

#include <wdm.h>

enum PCI_CFG_DIRECTION { PCI_CFG_READ = 0, PCI_CFG_WRITE = 1 };

// PASSIVE_LEVEL. The status is preset to STATUS_NOT_SUPPORTED, so a stack
// that does not answer the request reports that.
NTSTATUS PciCfg_Read(PDEVICE_OBJECT PhysicalDeviceObject, PVOID Buffer, ULONG Offset, ULONG Length);
NTSTATUS PciCfg_Write(PDEVICE_OBJECT PhysicalDeviceObject, PVOID Buffer, ULONG Offset, ULONG Length);
NTSTATUS PciCfg_Access(PDEVICE_OBJECT PhysicalDeviceObject, PCI_CFG_DIRECTION Direction, PVOID Buffer, ULONG Offset,
                       ULONG Length);

// The configuration fields the driver reads and writes (index, offset,
// length); the power-management capability is at 64, PCI Express at 88.
enum : ULONG {
    pcicfg_Common = 0,
    pcicfg_VenDev,
    pcicfg_Command,
    pcicfg_Status,
    pcicfg_BAR0,
    pcicfg_BAR1,
    pcicfg_IntLine,
    pcicfg_PowerCaps,
    pcicfg_PowerStatusControl,
    pcicfg_PowerStatusControlBR,
    pcicfg_DeviceCaps,
    pcicfg_DeviceControl,
    pcicfg_DeviceStatus,
    pcicfg_LinkCaps,
    pcicfg_LinkCtrl,
    pcicfg_LinkStatus,
    kPciCfgFields,
};

struct PCI_CFG_FIELD {
    const WCHAR* Name;  // also the parameters value of the writable capability fields
    ULONG Offset;
    ULONG Length;
    BOOLEAN Writable;
    BOOLEAN FromRegistry;  // PcieConfigInit writes it from the parameters key
};

extern const PCI_CFG_FIELD PCI_CFG_FIELDS[kPciCfgFields];

// One field: STATUS_INVALID_PARAMETER for an unknown index (or a write of a
// read-only field), STATUS_BUFFER_TOO_SMALL for a buffer shorter than it.
NTSTATUS PciCfgReadField(PDEVICE_OBJECT PhysicalDeviceObject, ULONG Field, PVOID Buffer, ULONG Length);
NTSTATUS PciCfgWriteField(PDEVICE_OBJECT PhysicalDeviceObject, ULONG Field, PVOID Buffer, ULONG Length);

// Reads every field of the table in turn (the fields' request): the
// first failing status, else STATUS_SUCCESS.
NTSTATUS PciCfgReadAllFields(PDEVICE_OBJECT PhysicalDeviceObject);
// The PCI Express set-up: the capability fields named under the parameters
// key (a REG_DWORD other than -1), then ASPM off and the common clock on in
// Link Control. The status of the first failing access.
NTSTATUS PcieConfigInit(PDEVICE_OBJECT PhysicalDeviceObject);
