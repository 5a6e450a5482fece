#include "pci/pci_config.h"

#include <cstring>

#include <wdm.h>
#include "core/driver_global.h"
#include "kservice/registry.h"

namespace {

NTSTATUS OnConfigDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS PciCfg_Access(PDEVICE_OBJECT PhysicalDeviceObject, PCI_CFG_DIRECTION Direction, PVOID Buffer, ULONG Offset,
                       ULONG Length) {
    PAGED_CODE();
    if (!PhysicalDeviceObject || !Buffer) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    std::memset(sl, 0, sizeof *sl);
    sl->MajorFunction = IRP_MJ_PNP;
    sl->MinorFunction = Direction == PCI_CFG_READ ? IRP_MN_READ_CONFIG : IRP_MN_WRITE_CONFIG;
    sl->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
    sl->Parameters.ReadWriteConfig.Buffer = Buffer;
    sl->Parameters.ReadWriteConfig.Offset = Offset;
    sl->Parameters.ReadWriteConfig.Length = Length;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, OnConfigDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

NTSTATUS PciCfg_Read(PDEVICE_OBJECT PhysicalDeviceObject, PVOID Buffer, ULONG Offset, ULONG Length) {
    return PciCfg_Access(PhysicalDeviceObject, PCI_CFG_READ, Buffer, Offset, Length);
}

NTSTATUS PciCfg_Write(PDEVICE_OBJECT PhysicalDeviceObject, PVOID Buffer, ULONG Offset, ULONG Length) {
    return PciCfg_Access(PhysicalDeviceObject, PCI_CFG_WRITE, Buffer, Offset, Length);
}

const PCI_CFG_FIELD PCI_CFG_FIELDS[kPciCfgFields] = {
    {u"pcicfg_Common", 0, 256, FALSE, FALSE},
    {u"pcicfg_VenDev", 0, 4, FALSE, FALSE},
    {u"pcicfg_Command", 4, 2, TRUE, FALSE},
    {u"pcicfg_Status", 6, 2, FALSE, FALSE},
    {u"pcicfg_BAR0", 16, 4, TRUE, FALSE},
    {u"pcicfg_BAR1", 20, 4, TRUE, FALSE},
    {u"pcicfg_IntLine", 60, 1, TRUE, FALSE},
    {u"pcicfg_PowerCaps", 66, 2, TRUE, TRUE},
    {u"pcicfg_PowerStatusControl", 68, 2, TRUE, TRUE},
    {u"pcicfg_PowerStatusControlBR", 70, 1, TRUE, TRUE},
    {u"pcicfg_DeviceCaps", 92, 4, TRUE, TRUE},
    {u"pcicfg_DeviceControl", 96, 2, TRUE, TRUE},
    {u"pcicfg_DeviceStatus", 98, 2, TRUE, TRUE},
    {u"pcicfg_LinkCaps", 100, 4, TRUE, TRUE},
    {u"pcicfg_LinkCtrl", 104, 2, TRUE, TRUE},
    {u"pcicfg_LinkStatus", 106, 2, TRUE, TRUE},
};

NTSTATUS PciCfgReadField(PDEVICE_OBJECT PhysicalDeviceObject, ULONG Field, PVOID Buffer, ULONG Length) {
    if (Field >= kPciCfgFields || !Buffer) return STATUS_INVALID_PARAMETER;
    const PCI_CFG_FIELD& f = PCI_CFG_FIELDS[Field];
    if (Length < f.Length) return STATUS_BUFFER_TOO_SMALL;
    return PciCfg_Read(PhysicalDeviceObject, Buffer, f.Offset, f.Length);
}

NTSTATUS PciCfgWriteField(PDEVICE_OBJECT PhysicalDeviceObject, ULONG Field, PVOID Buffer, ULONG Length) {
    if (Field >= kPciCfgFields || !Buffer || !PCI_CFG_FIELDS[Field].Writable) return STATUS_INVALID_PARAMETER;
    const PCI_CFG_FIELD& f = PCI_CFG_FIELDS[Field];
    if (Length < f.Length) return STATUS_BUFFER_TOO_SMALL;
    return PciCfg_Write(PhysicalDeviceObject, Buffer, f.Offset, f.Length);
}

NTSTATUS PciCfgReadAllFields(PDEVICE_OBJECT PhysicalDeviceObject) {
    PAGED_CODE();
    UCHAR buffer[256];
    NTSTATUS first = STATUS_SUCCESS;
    for (ULONG i = 0; i < kPciCfgFields; ++i) {
        const NTSTATUS s = PciCfgReadField(PhysicalDeviceObject, i, buffer, sizeof buffer);
        if (!NT_SUCCESS(s) && NT_SUCCESS(first)) first = s;
    }
    return first;
}

NTSTATUS PcieConfigInit(PDEVICE_OBJECT PhysicalDeviceObject) {
    PAGED_CODE();
    NTSTATUS first = STATUS_SUCCESS;
    auto note = [&](NTSTATUS s) {
        if (!NT_SUCCESS(s) && NT_SUCCESS(first)) first = s;
    };
    for (ULONG i = 0; i < kPciCfgFields; ++i) {
        const PCI_CFG_FIELD& f = PCI_CFG_FIELDS[i];
        if (!f.FromRegistry) continue;
        ULONG value = 0xFFFFFFFF;
        if (g_DriverGlobal) ReadValueDefault(g_DriverGlobal->ParametersBuffer, f.Name, &value, REG_DWORD, sizeof value);
        if (value != 0xFFFFFFFF) note(PciCfgWriteField(PhysicalDeviceObject, i, &value, sizeof value));
    }
    USHORT link = 0;
    NTSTATUS s = PciCfgReadField(PhysicalDeviceObject, pcicfg_LinkCtrl, &link, sizeof link);
    note(s);
    if (NT_SUCCESS(s)) {
        link = static_cast<USHORT>((link & ~0x3) | 0x40);  // ASPM L0s and L1 off, common clock
        note(PciCfgWriteField(PhysicalDeviceObject, pcicfg_LinkCtrl, &link, sizeof link));
        note(PciCfgReadField(PhysicalDeviceObject, pcicfg_LinkCtrl, &link, sizeof link));
    }
    return first;
}
