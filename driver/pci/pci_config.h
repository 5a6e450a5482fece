// The card's PCI configuration space through its bus driver: a synchronous
// IRP_MN_READ_CONFIG / IRP_MN_WRITE_CONFIG to the top of the device stack.
#pragma once

#include "kernel/io.h"

enum PCI_CFG_DIRECTION { PCI_CFG_READ = 0, PCI_CFG_WRITE = 1 };

// PASSIVE_LEVEL. The status is preset to STATUS_NOT_SUPPORTED, so a stack
// that does not answer the request reports that.
NTSTATUS PciCfg_Read(PDEVICE_OBJECT PhysicalDeviceObject, PVOID Buffer, ULONG Offset, ULONG Length);
NTSTATUS PciCfg_Write(PDEVICE_OBJECT PhysicalDeviceObject, PVOID Buffer, ULONG Offset, ULONG Length);
NTSTATUS PciCfg_Access(PDEVICE_OBJECT PhysicalDeviceObject, PCI_CFG_DIRECTION Direction, PVOID Buffer, ULONG Offset,
                       ULONG Length);
